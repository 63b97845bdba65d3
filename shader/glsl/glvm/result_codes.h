// The codes a run ends with, and their fixed messages.
#pragma once

namespace glvm_detail {

enum ResultCode : int {
    kResultOk = 0,
    kResultInvalidHandle = 1,
    kResultInvalidProgram = 2,
    kResultInvalidFunction = 3,
    kResultNewerCompiler = 4,
    kResultInvalidEntry = 5,
    kResultIllegalInstruction = 6,
    kResultNoBuiltinFunction = 7,
    kResultNoBuiltinVariable = 8,
    kResultOutOfMemory = 9,
    kResultStackOverflow = 10,
    kResultTimedOut = 11,
    kResultIndexOutOfBounds = 12,
    kResultDiscarded = 13,
    kResultOutputFailed = 14,
    kResultIndexStackOverflow = 15,
    kResultAlreadyRunning = 16,
    kResultNotImplemented = 17,
    kResultHalted = 18,
    kResultNoStartupInfo = 19,
    kResultNoNative = 20,
    kResultUnresolvedNative = 21,
    kResultUnknownType = 22,
    kResultDivisionByZero = 23,
    kResultExecutionError = 24,
    kResultInitializationError = 25,
};
constexpr int kResultCodeCount = 26;

// The message of a code; "Unknown error" for any code outside 0..25.
const char* resultMessage(int code);

} // namespace glvm_detail
