// The refinement: the coarse search's starting points, each refined on its
// level by the downhill simplex method in field of view and lens B's yaw,
// pitch and roll; the best refined again on every finer level, with steps
// shrinking with the level.
#include "CalibrationInternal.h"
#include "NelderMead.h"

namespace bisphere::calibration {

Model refine(const BandCost& cost, Model start, double step, int maxEvaluations, double& value) {
    auto f = [&](const std::vector<double>& x) {
        Model m = start;
        m.fov = x[0];
        m.yaw = x[1];
        m.pitch = x[2];
        m.roll = x[3];
        return cost(m);
    };
    const SimplexMinimum best = nelderMead(f, {start.fov, start.yaw, start.pitch, start.roll},
                                           {2 * step, step, step, step}, maxEvaluations, 0.02);
    value = best.value;
    start.fov = best.point[0];
    start.yaw = best.point[1];
    start.pitch = best.point[2];
    start.roll = best.point[3];
    return start;
}

Model refineFit(const Fit& fit, const CoarseFit& coarse) {
    Model model = coarse.starts.front();
    double bestValue = 3;
    const BandCost startCost = fit.costAt(coarse.level, coarse.starts.front().fov);
    for (const Model& start : coarse.starts) {
        double v;
        const Model m = refine(startCost, start, 1.0, 160, v);
        if (v < bestValue) {
            bestValue = v;
            model = m;
        }
    }
    double value = 1;
    for (int level = coarse.level - 1; level >= fit.fine(); --level)
        model = refine(fit.costAt(level, model.fov), model, 0.25 * (1 << (level - fit.fine())), 160,
                       value);
    return model;
}

}  // namespace bisphere::calibration
