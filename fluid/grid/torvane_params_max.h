// TorvaneParamsMax: the by-name parameter interface over a grid component's host parameter
// blocks. A derived component says which block holds a name (findParam); every operation repeats
// that search, nothing is cached. Getters read at the tick floor(t + 0.5) (rounded in double, so
// scene times beyond 2^24 ticks land on their own tick), setters write at t truncated towards
// zero. A name no block holds, or a value the host refuses, gives the neutral answer; the failure
// reporter is a hook that does nothing unless a derived class listens.
#pragma once

#include "fluid/cache/torvane_params.h"
#include "platform/host/paramblock.h"

class TorvaneParamsMax : public TorvaneParams {
public:
    int getInt(const MCHAR* name, double t, int index) override;
    float getFloat(const MCHAR* name, double t, int index) override;
    float* getPoint3(float out[3], const MCHAR* name, double t, int index) override;
    Texmap* getTexmap(const MCHAR* name, double t, int index) override;
    INode* getNode(const MCHAR* name, double t, int index) override;
    int count(const MCHAR* name) override;
    float getPhysicalScale(double t) override;
    float getDensityScale() override;

    int getInt(const char* name, double t, int index) override;
    float getFloat(const char* name, double t, int index) override;
    float* getPoint3(float out[3], const char* name, double t, int index) override;
    TRNUtils::TrnString& getString(TRNUtils::TrnString& out, const char* name, double t,
                                   int index) override;
    Texmap* getTexmap(const char* name, double t, int index) override;
    INode* getNode(const char* name, double t, int index) override;
    int count(const char* name) override;

    int setNode(const char* name, double t, INode* node, int index) override;
    int setTexmap(const char* name, double t, Texmap* map, int index) override;
    int setString(const char* name, double t, const char* text, int index) override;
    int setPoint3(const char* name, double t, const float* value, int index) override;
    int setFloat(const char* name, double t, float value, int index) override;
    int setInt(const char* name, double t, int value, int index) override;
    int setCount(const char* name, int count) override;
    int deleteEntries(const char* name, int first, int number) override;
    int appendNode(const char* name, int times, INode* node) override;
    int appendTexmap(const char* name, int times, Texmap* map) override;
    int appendString(const char* name, int times, const char* text) override;
    int appendPoint3(const char* name, int times, const float* value) override;
    int appendFloat(const char* name, int times, float value) override;
    int appendInt(const char* name, int times, int32_t value) override;
    void reset(const char* name, int index) override;
    int resetParams(int block, int filtered) override;
    int isResettableParam(const char* name) override;

    // The id of the name and the block that holds it; a null block when none does.
    virtual ParamID findParam(const char* name, IParamBlock2*& block) = 0;

    // The id of the name in that block's descriptor, -1 when the block does not hold it.
    static ParamID getParamIdByName(IParamBlock2* block, const char* name);
    // The first position of node in the node table `name` (read at time 0), -1 when the table
    // is missing, empty or without it.
    int findNodeInTable(const char* name, INode* node);

    // The tick a getter reads and a setter writes at time t.
    static TimeValue readTick(double t);
    static TimeValue writeTick(double t);

protected:
    // Called with one of the failure texts and the name (and the index for texts with "[%d]").
    virtual void reportFailure(const char* format, const char* name, int index);
};
