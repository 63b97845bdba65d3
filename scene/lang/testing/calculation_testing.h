// Test seams of the evaluator.
#pragma once

namespace KUtils::calculationTesting {

// Turns the look down the first path of an evaluation (which finds a nesting too deep before
// the recursion does) on or off; on by default. Off, evaluation must give the same results.
void setDepthLookahead(bool on);

// Turns the reading of numbers in place (instead of visiting them) on or off; on by default.
// Off, evaluation must give the same results.
void setNumbersInPlace(bool on);

} // namespace KUtils::calculationTesting
