// The OSL library stand-in's basic names: OpenImageIO's TypeDesc, ustring, string_view and
// ErrorHandler serve as OSL's own, as they do in the Open Shading Language library; Imath gives
// the vector, colour and matrix types.
#pragma once

#include <OpenImageIO/errorhandler.h>
#include <OpenImageIO/string_view.h>
#include <OpenImageIO/typedesc.h>
#include <OpenImageIO/ustring.h>

#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#define OSL_LIBRARY_VERSION_MAJOR 1
#define OSL_LIBRARY_VERSION_MINOR 10
#define OSL_LIBRARY_VERSION_PATCH 3
#define OSL_LIBRARY_VERSION_CODE 11003

namespace OSL {

using OIIO::ErrorHandler;
using OIIO::string_view;
using OIIO::TypeDesc;
using OIIO::ustring;

using OIIO::TypeColor;
using OIIO::TypeFloat;
using OIIO::TypeInt;
using OIIO::TypeMatrix44;
using OIIO::TypeNormal;
using OIIO::TypePoint;
using OIIO::TypeString;
using OIIO::TypeUnknown;
using OIIO::TypeVector;

using Vec3 = Imath::V3f;
using Color3 = Imath::C3f;
using Matrix44 = Imath::M44f;

} // namespace OSL
