// The one conversion between the library's TRaster and Qt's QImage, plus the
// layer list's thumbnails.
#pragma once

#include <QImage>

#include "core/raster.h"

// Any pixel format to a QImage: Format_RGB32 for opaque pictures (the
// format QPainter draws fastest), Format_ARGB32 when aSrc has an alpha
// channel that is not all 255. Formats other than pf24RGB go through
// ConvertRaster first. Null QImage for an empty raster or when memory runs out.
QImage RasterToQImage(const TRaster& aSrc);
// The same into aDst, reusing its pixel buffer when it already has the
// size and format (the view converts every new composite this way). false
// (aDst null) for an empty raster or when memory runs out.
bool RasterToQImage(const TRaster& aSrc, QImage& aDst);

// A QImage to a pf24RGB raster; an image with an alpha channel gives the
// raster an alpha channel. False (aDst unchanged) for a null image or when
// memory runs out.
bool QImageToRaster(const QImage& aSrc, TRaster& aDst);

// A small picture of aSrc fitting aMaxSide x aMaxSide, sampled by nearest
// neighbour straight from the raster (cheap whatever the raster's size).
QImage RasterThumbnail(const TRaster& aSrc, int aMaxSide);
