/*
 * Answers questions about a scene node: where it stands, how visible it is, what its user
 * properties say. Transforms and visibility share one key search, keyBefore, whose validity
 * interval is passed up the parent chain and narrowed on the way. User-property getters look the
 * key up in the text buffer on each call, then parse the value strictly. The object, material and
 * attribute container are changed through ReplaceReference, with SetReference storing the pointer.
 * AttachChild keeps parent_ and children_ in step, and Detach is an attach to the root.
 */
#include "platform/host/inode.h"

#include "platform/host/notify.h"
#include "platform/host/scene_services.h"

#include "platform/host/custattrib.h"
#include "platform/host/interface.h"
#include "platform/host/mtl.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace KovaHost {

namespace {

// Finds the key at or before t by binary search. keys must not be empty, since front() and back()
// are read unchecked. held tells the caller to take the returned key as it is; when it is false, t
// lies strictly between the first and last key, so index + 1 is also valid.
template <class Key>
size_t keyBefore(const std::vector<Key>& keys, TimeValue t, Interval* valid, bool& held) {
    held = true;
    if (t <= keys.front().time) {
        if (valid) {
            *valid &= Interval(TIME_NegInfinity, keys.front().time);
        }
        return 0;
    }
    if (t >= keys.back().time) {
        if (valid) {
            *valid &= Interval(keys.back().time, TIME_PosInfinity);
        }
        return keys.size() - 1;
    }
    // Between keys the answer holds for t alone. Where a held range is met further up the parent
    // chain, intersecting with it leaves this instant as it is, because that range contains t.
    held = false;
    if (valid) {
        valid->SetInstant(t);
    }
    // upper_bound gives the first key later than t, so the one before it is at or before t. With
    // keys at 0, 10 and 20 and t = 10 it finds 20, and the answer is index 1. Two keys of equal
    // time can't become the pair, so the callers never divide by zero.
    auto it = std::upper_bound(keys.begin(), keys.end(), t,
                               [](TimeValue v, const Key& k) { return v < k.time; });
    return size_t(it - keys.begin()) - 1;
}

} // namespace

// No keys gives the identity and leaves valid alone.
Matrix3 interpolateTransform(const std::vector<TransformKey>& keys, TimeValue t, Interval* valid) {
    if (keys.empty()) {
        return Matrix3(1);
    }
    bool held;
    const size_t i = keyBefore(keys, t, valid, held);
    if (held) {
        return keys[i].tm;
    }
    const TransformKey& a = keys[i];
    const TransformKey& b = keys[i + 1];
    // The division is done in double and only the weight is rounded to float: keys at 0 and 1600
    // with t = 400 give 0.25.
    const float w = float(double(t - a.time) / double(b.time - a.time));
    Matrix3 r(0);
    for (int row = 0; row < 4; ++row) {
        r[row] = a.tm[row] + (b.tm[row] - a.tm[row]) * w;
    }
    // The rows were written directly, so the matrix's flags must be worked out again from its
    // contents.
    r.ValidateFlags();
    return r;
}

float interpolateFloat(const std::vector<FloatKey>& keys, TimeValue t, Interval* valid) {
    if (keys.empty()) {
        return 0.0f;
    }
    bool held;
    const size_t i = keyBefore(keys, t, valid, held);
    if (held) {
        return keys[i].value;
    }
    const FloatKey& a = keys[i];
    const FloatKey& b = keys[i + 1];
    const double w = double(t - a.time) / double(b.time - a.time);
    return float(a.value + (b.value - a.value) * w);
}

namespace {

// Carriage return counts as blank because findUserProp splits at the line feed alone and leaves it
// at the end of each line.
bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// The result is a view into the caller's text and must not outlive it. Text of blanks only gives
// an empty view.
std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

char16_t asciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// Only A to Z are folded; other characters must match exactly.
bool equalsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The value as ASCII, or empty when it holds anything else.
std::string asciiOf(const std::u16string& v) {
    std::string out;
    for (char16_t c : v) {
        if (c > 0x7F) {
            return {};
        }
        out += char(c);
    }
    return out;
}

// Takes the whole text or nothing: "12" passes, while "12x", an empty text and a number too big
// for int fail. out is written only on success.
bool parseInt(const std::u16string& text, int& out) {
    const std::string s = asciiOf(text);
    if (s.empty()) {
        return false;
    }
    // from_chars does not accept a leading plus sign, so it is stepped over. A lone "+" then
    // leaves an empty range, which fails.
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    int v = 0;
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return false;
    }
    out = v;
    return true;
}

} // namespace

bool findUserProp(const std::u16string& buffer, const std::u16string& key, std::u16string& value) {
    const std::u16string_view want = trim(key);
    std::u16string_view rest = buffer;
    while (!rest.empty()) {
        const size_t nl = rest.find(u'\n');
        std::u16string_view line = rest.substr(0, nl);
        // The last line may lack a line feed; rest then becomes empty and ends the loop.
        rest = nl == std::u16string_view::npos ? std::u16string_view() : rest.substr(nl + 1);
        // Only the first equals sign splits the line, so "a = b = c" gives key a and value "b =
        // c". A line without one is skipped.
        const size_t eq = line.find(u'=');
        if (eq == std::u16string_view::npos) {
            continue;
        }
        if (equalsAsciiNoCase(trim(line.substr(0, eq)), want)) {
            value = std::u16string(trim(line.substr(eq + 1)));
            return true;
        }
    }
    return false;
}

} // namespace KovaHost

INode::INode() = default;

INode::~INode() = default;

RefTargetHandle INode::GetReference(int i) {
    return i == 0   ? static_cast<RefTargetHandle>(object_)
           : i == 1 ? static_cast<RefTargetHandle>(mtl_)
           : i == 2 ? static_cast<RefTargetHandle>(attribs_)
                    : nullptr;
}

// Stores the pointer and nothing more; the casts rely on the caller passing a target of the right
// kind for the index.
void INode::SetReference(int i, RefTargetHandle rtarg) {
    if (i == 0) {
        object_ = static_cast<Object*>(rtarg);
    } else if (i == 1) {
        mtl_ = static_cast<Mtl*>(rtarg);
    } else if (i == 2) {
        attribs_ = static_cast<ICustAttribContainer*>(rtarg);
    }
}

RefResult INode::NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget,
                                  PartID& partID, RefMessage message, BOOL propagate) {
    // REF_STOP ends the message here, since the request has been answered. A zero part id means
    // there is nowhere to write the handle.
    if (message == REFMSG_GET_NODE_HANDLE) {
        if (partID) {
            *reinterpret_cast<ULONG*>(partID) = handle_;
        }
        return REF_STOP;
    }
    return REF_SUCCEED;
}

const MCHAR* INode::GetName() {
    return name_.c_str();
}

void INode::SetName(const MCHAR* s) {
    name_ = s ? s : u"";
}

INode* INode::GetChildNode(int i) {
    return i >= 0 && size_t(i) < children_.size() ? children_[size_t(i)] : nullptr;
}

// Takes the child off the list only. The child's parent_ still points here until the caller
// changes it.
void INode::removeChild(INode* child) {
    // A child is listed once (AttachChild takes it from its old parent first); the last-made
    // child, the one a scene reset deletes first, is found at once from the back.
    const auto it = std::find(children_.rbegin(), children_.rend(), child);
    if (it != children_.rend()) {
        // A reverse iterator's base() is one element further on. For a, b, c with b found, base()
        // is c and next(it).base() is b, the one to erase.
        children_.erase(std::next(it).base());
    }
}

void INode::AttachChild(INode* child, int keepTM) {
    if (!child || child == this || child->isRoot_) {
        return;
    }
    // Walks from this node up to the top: if child is among the ancestors, attaching it would
    // close a ring and the recursive GetNodeTM would never end.
    for (INode* p = this; p; p = p->parent_) {
        if (p == child) {
            return; // would make a loop
        }
    }
    // Room first: running out of memory must not leave the child pointing at a parent that
    // does not list it (the parent's deletion would leave it dangling).
    // Growth by doubling: room for exactly one more would copy the whole list on every attach.
    if (children_.size() == children_.capacity()) {
        children_.reserve(children_.empty() ? 4 : 2 * children_.size());
    }
    const TimeValue now = GetCOREInterface() ? GetCOREInterface()->GetTime() : 0;
    if (keepTM) {
        // The world transform stays: each key (or the constant) is carried into the new parent.
        auto carry = [&](Matrix3 local, TimeValue t) {
            const Matrix3 oldParent = child->parent_ ? child->parent_->GetNodeTM(t) : Matrix3(1);
            return local * oldParent * Inverse(GetNodeTM(t));
        };
        // Must run before parent_ changes, because carry reads the old parent through it. With the
        // old parent at x = 10, the new one at x = 4 and a local x of 1, the new local x is 1 + 10
        // - 4 = 7. Each key uses the parents at its own time, so the world transform is kept at
        // the keys, but between them it can differ if a parent moves.
        if (child->tmKeys_.empty()) {
            child->localTM_ = carry(child->localTM_, now);
        } else {
            for (TransformKey& k : child->tmKeys_) {
                k.tm = carry(k.tm, k.time);
            }
        }
    }
    // A child already listed here is taken out first and so moves to the end of the list.
    if (child->parent_) {
        child->parent_->removeChild(child);
    }
    child->parent_ = this;
    children_.push_back(child);
}

// A node directly under the root, or with no parent, stays as it is.
void INode::Detach(TimeValue t, int keepTM) {
    if (parent_ && !parent_->isRoot_) {
        if (INode* root = GetCOREInterface() ? GetCOREInterface()->GetRootNode() : nullptr) {
            root->AttachChild(this, keepTM);
        }
    }
}

void INode::SetObjectRef(Object* o) {
    ReplaceReference(0, o);
}

// The reference is to a member that the next call on this node overwrites. A node without an
// object answers a default state.
const ObjectState& INode::EvalWorldState(TimeValue time, BOOL evalHidden) {
    state_ = object_ ? object_->Eval(time) : ObjectState();
    return state_;
}

// A constant transform leaves valid untouched, as it holds at any time.
Matrix3 INode::localTM(TimeValue t, Interval* valid) const {
    if (tmKeys_.empty()) {
        return localTM_;
    }
    return KovaHost::interpolateTransform(tmKeys_, t, valid);
}

// The root is the identity and ends the recursion. Points are row vectors, so the local transform
// stands on the left and is applied first.
Matrix3 INode::GetNodeTM(TimeValue t, Interval* valid) {
    if (isRoot_) {
        return Matrix3(1);
    }
    const Matrix3 local = localTM(t, valid);
    return parent_ ? local * parent_->GetNodeTM(t, valid) : local;
}

// The parent is sampled at t, so under a moving parent the node is sure to stand at tm only at
// that time.
void INode::SetNodeTM(TimeValue t, const Matrix3& tm) {
    const Matrix3 parentWorld = parent_ ? parent_->GetNodeTM(t) : Matrix3(1);
    setLocalTM(tm * Inverse(parentWorld));
}

Matrix3 INode::GetObjectTM(TimeValue time, Interval* valid) {
    return objectOffset_ * GetNodeTM(time, valid);
}

Matrix3 INode::GetObjTMAfterWSM(TimeValue time, Interval* valid) {
    return GetObjectTM(time, valid);
}

// Rebuilds the diffuse colour from the wire colour on each call, red in the low byte: 0x0000FF
// gives (1, 0, 0). The pointer is to a member and lives as long as the node.
Material* INode::Mtls() {
    displayMaterial_.Kd =
        Color(float(wireColor_ & 0xFF) / 255.0f, float((wireColor_ >> 8) & 0xFF) / 255.0f,
              float((wireColor_ >> 16) & 0xFF) / 255.0f);
    return &displayMaterial_;
}

Matrix3 INode::GetObjTMBeforeWSM(TimeValue time, Interval* valid) {
    return GetObjectTM(time, valid);
}

BOOL INode::GetUserPropString(const MSTR& key, MSTR& string) {
    std::u16string value;
    if (!KovaHost::findUserProp(userProps_.str(), key.str(), value)) {
        return FALSE;
    }
    string = MSTR(value);
    return TRUE;
}

BOOL INode::GetUserPropInt(const MSTR& key, int& val) {
    std::u16string value;
    return KovaHost::findUserProp(userProps_.str(), key.str(), value) &&
           KovaHost::parseInt(value, val);
}

BOOL INode::GetUserPropFloat(const MSTR& key, float& val) {
    std::u16string value;
    if (!KovaHost::findUserProp(userProps_.str(), key.str(), value)) {
        return FALSE;
    }
    const std::string s = KovaHost::asciiOf(value);
    if (s.empty()) {
        return FALSE;
    }
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    float v = 0;
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return FALSE;
    }
    val = v;
    return TRUE;
}

// The words are tried first, then an integer, where any nonzero value is TRUE. Other text, such as
// "maybe", answers FALSE and leaves b alone.
BOOL INode::GetUserPropBool(const MSTR& key, BOOL& b) {
    std::u16string value;
    if (!KovaHost::findUserProp(userProps_.str(), key.str(), value)) {
        return FALSE;
    }
    if (KovaHost::equalsAsciiNoCase(value, u"true")) {
        b = TRUE;
        return TRUE;
    }
    if (KovaHost::equalsAsciiNoCase(value, u"false")) {
        b = FALSE;
        return TRUE;
    }
    int v;
    if (!KovaHost::parseInt(value, v)) {
        return FALSE;
    }
    b = v != 0 ? TRUE : FALSE;
    return TRUE;
}

// Keys, when present, win over the constant.
float INode::GetLocalVisibility(TimeValue t, Interval* valid) {
    return visibilityKeys_.empty() ? visibility_
                                   : KovaHost::interpolateFloat(visibilityKeys_, t, valid);
}

float INode::GetVisibility(TimeValue t, Interval* valid) {
    float v = GetLocalVisibility(t, valid);
    // The climb ends at the first node that does not inherit, and the root's own visibility never
    // counts.
    if (inheritVisibility_ && parent_ && !parent_->isRoot_) {
        v *= parent_->GetVisibility(t, valid);
    }
    return v;
}

BOOL INode::IsGroupMember() {
    return parent_ && parent_->groupHead_;
}

void INode::SetMtl(Mtl* matl) {
    ReplaceReference(1, matl);
}

ICustAttribContainer* INode::GetCustAttribContainer() {
    if (!attribs_) {
        // ReplaceReference leads back to SetReference, which fills attribs_ for the return below.
        ReplaceReference(2, new ICustAttribContainer);
    }
    return attribs_;
}

void INode::Hide(BOOL onOff) {
    const bool was = hidden_;
    // Set before the broadcast, so a listener asking the node finds it hidden. Hiding twice, or
    // showing, broadcasts nothing.
    hidden_ = onOff != FALSE;
    if (hidden_ && !was) {
        BroadcastNotification(NOTIFY_NODE_HIDE, this);
    }
}
