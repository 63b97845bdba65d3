// The volume code's name for the core library's radix-2 FFT.
#pragma once

#include "core/fft.h"

namespace TRNUtils {

using KUtils::fftInPlace;
namespace fftDetail = KUtils::fftDetail;

} // namespace TRNUtils
