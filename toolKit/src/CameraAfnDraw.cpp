/*
 * Turns a lens table into this drawable's vertex and index lists and draws the stitch band from
 * them. loadAs empties the lists and marks the upload stale, then checks the version and grid. It
 * then has an Affine2944 builder fill the lists from the mesh built by Bisphere::buildLensMesh,
 * and drawElementsForStitch draws the index range between the two stitch bounds.
 */
#include "CameraAfnDraw.h"

#include <epoxy/gl.h>

#include <stdexcept>
#include <utility>

#include "GLTK/GLTKProgram.h"

// ---- Affine2944

bool CameraAfnDraw::Affine2944::load_cam(bool camA) {
    // The mesh is built in a local object, and its lists are moved into the drawable only once
    // building has returned.
    Bisphere::LensMesh mesh;
    Bisphere::buildLensMesh(AfnTable(_data, static_cast<unsigned long>(_size)), camA, mesh);
    CameraAfnDraw& d = _drawable;
    d._gridSize = mesh.gridSize;
    d._vertices = std::move(mesh.vertices);
    d._indices = std::move(mesh.indices);
    d._stitchBegin = mesh.stitchBegin;
    d._stitchEnd = mesh.stitchEnd;
    return true;
}

// ---- CameraAfnDraw

CameraAfnDraw::CameraAfnDraw() = default;

CameraAfnDraw::~CameraAfnDraw() = default;

bool CameraAfnDraw::loadAs(bool camA, const void* data, unsigned long size) {
    _vertices.clear();
    _indices.clear();
    // The upload is marked stale before any check, so even a refused table leaves no old mesh to
    // be drawn.
    invalidateUpload();
    if (checkTableVersion(data, size) != 2) return false;
    if (!AfnTable(data, size).gridFits()) return false;
    Affine2944 builder(*this, data, size);
    try {
        return camA ? builder.load_camA() : builder.load_camB();
    } catch (...) {
        // Out of memory half-way: no half-built mesh stays behind.
        _vertices.clear();
        _indices.clear();
        _stitchBegin = 0;
        _stitchEnd = 0;
        throw;
    }
}

bool CameraAfnDraw::load2(const void* data, unsigned long size) {
    return loadAs(true, data, size);
}

bool CameraAfnDraw::load(const void* data, unsigned long size) {
    return loadAs(false, data, size);
}

void CameraAfnDraw::drawElementsForStitch() {
    // An empty band draws nothing. Checking the end against the index list before prepareDraw
    // means a bad band throws before any GL call.
    if (_stitchEnd <= _stitchBegin) return;
    if (_stitchEnd > _indices.size()) throw std::out_of_range("stitch band outside the index list");
    prepareDraw();
    // The count is end minus begin. For example, a band of 120 to 480 draws 360 indices, starting
    // at index 120.
    glDrawElements(_mode, static_cast<GLsizei>(_stitchEnd - _stitchBegin), GL_UNSIGNED_INT,
                   &_indices.at(static_cast<size_t>(_stitchBegin)));
}
