#include "scene/ast.h"

namespace KUtils {

// Key times are constant expressions in practice: numbers, signed numbers and arithmetic on
// them. Anything else counts as 0, as a key time of another kind does.
double evaluateKeyTime(ExpressionAST& keyTime) {
    if (auto* number = dynamic_cast<NumberExpressionAST*>(&keyTime))
        return number->value;
    if (auto* negated = dynamic_cast<NegatedExpressionAST*>(&keyTime))
        return negated->operand ? -evaluateKeyTime(*negated->operand) : 0.0;
    if (auto* binary = dynamic_cast<BinaryExpressionAST*>(&keyTime)) {
        if (!binary->left || !binary->right)
            return 0.0;
        double l = evaluateKeyTime(*binary->left), r = evaluateKeyTime(*binary->right);
        switch (binary->op) {
        case 13:
            return l + r;
        case 14:
            return l - r;
        case 15:
            return l / r;
        case 16:
            return l * r;
        }
    }
    return 0.0;
}

} // namespace KUtils
