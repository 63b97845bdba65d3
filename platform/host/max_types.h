// Basic types of the host application's plug-in interface: the Windows-style integer words,
// UTF-16 text, class and interface ids, super class ids, time in ticks and validity intervals,
// and the result and message codes of references and file io. Values that the modules rely on
// (GEOMOBJECT_CLASS_ID, MATERIAL_CLASS_ID, REFMSG_CHANGE, REFMSG_GET_NODE_HANDLE) are fixed;
// every other code is this host's own, and all of them are here.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>

using BOOL = int;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using WORD = uint16_t;
using UBYTE = uint8_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using INT_PTR = intptr_t;
using MCHAR = char16_t;

struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*; // a module's load base (KovaOS::moduleHandleOf)

// A class id: two 32-bit words, ordered and hashed as one 64-bit key.
class Class_ID {
public:
    constexpr Class_ID() = default;
    constexpr Class_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
    constexpr ULONG PartA() const { return a_; }
    constexpr ULONG PartB() const { return b_; }
    constexpr void SetPartA(ULONG a) { a_ = a; }
    constexpr void SetPartB(ULONG b) { b_ = b; }
    constexpr bool operator==(const Class_ID& o) const { return a_ == o.a_ && b_ == o.b_; }
    constexpr bool operator!=(const Class_ID& o) const { return !(*this == o); }
    constexpr bool operator<(const Class_ID& o) const {
        return a_ < o.a_ || (a_ == o.a_ && b_ < o.b_);
    }

private:
    ULONG a_ = 0xFFFFFFFFu;
    ULONG b_ = 0xFFFFFFFFu;
};

// An interface id: two 32-bit words, as a class id.
class Interface_ID {
public:
    constexpr Interface_ID() = default;
    constexpr Interface_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
    constexpr ULONG PartA() const { return a_; }
    constexpr ULONG PartB() const { return b_; }
    constexpr bool operator==(const Interface_ID& o) const { return a_ == o.a_ && b_ == o.b_; }
    constexpr bool operator!=(const Interface_ID& o) const { return !(*this == o); }
    constexpr bool operator<(const Interface_ID& o) const {
        return a_ < o.a_ || (a_ == o.a_ && b_ < o.b_);
    }

private:
    ULONG a_ = 0;
    ULONG b_ = 0;
};

template <>
struct std::hash<Class_ID> {
    size_t operator()(const Class_ID& id) const noexcept {
        return std::hash<uint64_t>()((uint64_t(id.PartA()) << 32) | id.PartB());
    }
};

// Super class ids.
using SClass_ID = ULONG;
constexpr SClass_ID GEOMOBJECT_CLASS_ID = 0x10;
constexpr SClass_ID MATERIAL_CLASS_ID = 0xC00;
constexpr SClass_ID HELPER_CLASS_ID = 0x21;
constexpr SClass_ID RENDERER_CLASS_ID = 0x31;
constexpr SClass_ID BASENODE_CLASS_ID = 0x01;
constexpr SClass_ID REF_TARGET_CLASS_ID = 0x02;
constexpr SClass_ID PARAMETER_BLOCK2_CLASS_ID = 0x41;
constexpr SClass_ID CUST_ATTRIB_CLASS_ID = 0x51;
constexpr SClass_ID RENDER_ELEMENT_CLASS_ID = 0x1150;
constexpr SClass_ID TEXMAP_CLASS_ID = 0xC10;
constexpr SClass_ID UVGEN_CLASS_ID = 0xC20;
constexpr SClass_ID LIGHT_CLASS_ID = 0x30;
constexpr SClass_ID CAMERA_CLASS_ID = 0x20;
constexpr SClass_ID ATMOSPHERIC_CLASS_ID = 0x1010;
// NotifyDependents' super-class filter: every dependent.
constexpr SClass_ID NOTIFY_ALL = 0xFFFFFFF0u;

// Time in ticks: 4800 a second.
using TimeValue = int;
constexpr TimeValue TIME_TICKSPERSEC = 4800;
constexpr TimeValue TIME_NegInfinity = INT_MIN;
constexpr TimeValue TIME_PosInfinity = INT_MAX;

// Ticks per frame at the host's current frame rate (160 at the default 30 frames a second).
int GetTicksPerFrame();
int GetFrameRate();
void SetFrameRate(int framesPerSecond);

// A closed interval of ticks. NEVER is empty: nothing lies in it, and intersecting with it
// gives NEVER.
class Interval {
public:
    constexpr Interval() : start_(TIME_NegInfinity), end_(TIME_NegInfinity) {}
    constexpr Interval(TimeValue start, TimeValue end) : start_(start), end_(end) {}
    constexpr TimeValue Start() const { return start_; }
    constexpr TimeValue End() const { return end_; }
    constexpr void Set(TimeValue s, TimeValue e) {
        start_ = s;
        end_ = e;
    }
    constexpr void SetStart(TimeValue s) { start_ = s; }
    constexpr void SetEnd(TimeValue e) { end_ = e; }
    constexpr void SetInstant(TimeValue t) { start_ = end_ = t; }
    constexpr void SetEmpty() { start_ = end_ = TIME_NegInfinity; }
    constexpr void SetInfinite() {
        start_ = TIME_NegInfinity;
        end_ = TIME_PosInfinity;
    }
    constexpr bool Empty() const {
        return start_ > end_ || (start_ == TIME_NegInfinity && end_ == TIME_NegInfinity);
    }
    constexpr BOOL InRange(TimeValue t) const { return !Empty() && start_ <= t && t <= end_; }
    // Intersection; disjoint intervals give NEVER.
    constexpr Interval& operator&=(const Interval& o) {
        if (Empty() || o.Empty()) {
            SetEmpty();
            return *this;
        }
        const TimeValue s = start_ > o.start_ ? start_ : o.start_;
        const TimeValue e = end_ < o.end_ ? end_ : o.end_;
        if (s > e) {
            SetEmpty();
        } else {
            Set(s, e);
        }
        return *this;
    }
    constexpr Interval operator&(const Interval& o) const {
        Interval r = *this;
        r &= o;
        return r;
    }
    constexpr bool operator==(const Interval& o) const {
        return (Empty() && o.Empty()) || (start_ == o.start_ && end_ == o.end_);
    }

private:
    TimeValue start_;
    TimeValue end_;
};

constexpr Interval FOREVER(TIME_NegInfinity, TIME_PosInfinity);
constexpr Interval NEVER(TIME_NegInfinity, TIME_NegInfinity);

// Results of reference notifications.
enum RefResult { REF_FAIL = 0, REF_SUCCEED = 1, REF_DONTCARE = 2, REF_STOP = 3, REF_INVALID = 4 };

// Reference messages. The change message and the node-handle request are the values modules
// send and test; the rest are this host's.
using RefMessage = ULONG;
constexpr RefMessage REFMSG_CHANGE = 0x50;
constexpr RefMessage REFMSG_GET_NODE_HANDLE = 0x220;
constexpr RefMessage REFMSG_TARGET_DELETED = 0x10;
constexpr RefMessage REFMSG_REF_DELETED = 0x11;
constexpr RefMessage REFMSG_NODE_NAMECHANGE = 0x12;
constexpr RefMessage REFMSG_SUBANIM_STRUCTURE_CHANGED = 0x13;
constexpr RefMessage REFMSG_NODE_LINK = 0x14;

// Part ids of a change message. For REFMSG_GET_NODE_HANDLE the part id carries the address of
// the ULONG that the holding node fills with its handle.
using PartID = ULONG_PTR;
constexpr PartID PART_TOPO = 1u << 0;
constexpr PartID PART_GEOM = 1u << 1;
constexpr PartID PART_TEXMAP = 1u << 2;
constexpr PartID PART_MTL = 1u << 3;
constexpr PartID PART_DISPLAY = 1u << 4;
constexpr PartID PART_TM = 1u << 5;
constexpr PartID PART_OBJ = PART_TOPO | PART_GEOM;
constexpr PartID PART_ALL = 0x7FFFFFFFu;

// Results of chunked file io.
enum IOResult { IO_OK = 0, IO_END = 1, IO_ERROR = 2 };

// Animatable flags.
constexpr DWORD A_WORK1 = 1u << 24;
constexpr DWORD A_WORK2 = 1u << 25;
constexpr DWORD A_WORK3 = 1u << 26;
constexpr DWORD A_WORK4 = 1u << 27;
