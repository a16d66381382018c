#include "VisualMotion.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "RotationFit.h"

namespace bisphere::motion {

namespace {

// Corners per panorama, and how far apart (in pixels of a 960-wide panorama).
constexpr int kCorners = 600;
constexpr double kSpacing = 10;
// Pairs within this angle of the fitted turn agree with it: about 1.5 pixels
// of a 960-wide panorama.
constexpr double kTolerance = 0.01;
// The rows nearest the poles are stretched most; corners there are skipped.
constexpr double kPoleShare = 0.08;

}  // namespace

struct VisualMotion::State {
    int width, height;
    cv::Mat previous;
};

VisualMotion::VisualMotion(int width, int height)
    : _state(std::make_unique<State>(State{width, height, {}})) {}

VisualMotion::~VisualMotion() = default;

Quat VisualMotion::add(const std::uint8_t* grey) {
    State& s = *_state;
    cv::Mat current(s.height, s.width, CV_8UC1, const_cast<std::uint8_t*>(grey));
    current = current.clone();
    if (s.previous.empty()) {
        s.previous = current;
        return _orientation;
    }
    const double scale = s.width / 960.0;
    cv::Mat mask = cv::Mat::zeros(s.height, s.width, CV_8UC1);
    const int margin = static_cast<int>(kPoleShare * s.height);
    mask(cv::Rect(0, margin, s.width, s.height - 2 * margin)).setTo(255);
    std::vector<cv::Point2f> from, to, back;
    cv::goodFeaturesToTrack(s.previous, from, kCorners, 0.01, std::max(3.0, kSpacing * scale),
                            mask);
    _tracked = _inliers = 0;
    if (from.size() >= 8) {
        std::vector<unsigned char> status, backStatus;
        std::vector<float> error;
        const cv::Size window(21, 21);
        cv::calcOpticalFlowPyrLK(s.previous, current, from, to, status, error, window, 3);
        // Tracked back again, to leave out corners that slid.
        cv::calcOpticalFlowPyrLK(current, s.previous, to, back, backStatus, error, window, 3);
        std::vector<Vec3> a, b;
        for (std::size_t i = 0; i < from.size(); ++i) {
            if (!status[i] || !backStatus[i]) continue;
            if (cv::norm(back[i] - from[i]) > 0.5) continue;
            auto direction = [&](const cv::Point2f& p) {
                return directionAt({(p.x + 0.5) / s.width, (p.y + 0.5) / s.height});
            };
            a.push_back(direction(from[i]));
            b.push_back(direction(to[i]));
        }
        _tracked = static_cast<int>(a.size());
        if (a.size() >= 8) {
            const RobustFit fit = fitRotationRobust(a, b, kTolerance / scale * 1.0, 300);
            _inliers = fit.inliers;
            // b = Q a with Q the next camera's inverse times this one's:
            // the next orientation is this one's times Q^-1.
            if (fit.inliers >= 8) _orientation = normalized(_orientation * conjugate(fit.rotation));
        }
    }
    s.previous = current;
    return _orientation;
}

}  // namespace bisphere::motion
