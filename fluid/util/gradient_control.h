// GradientControl: the colour-gradient editor, a MultiPoint window showing a colour ramp over a
// zoomable, pannable range of positions with its keys as triangles on the bottom edge; ".grd"
// files. Usable without a window to hold a gradient (setKeyCount, setKeyFloat, rebuild,
// colourAt): those never touch the window layer.
#pragma once

#include "fluid/util/multi_point.h"
#include "fluid/util/trn_spline.h"

#include <cstdint>
#include <string>

namespace TRNUtils {

class GradientControl : public MultiPoint {
public:
    static constexpr int32_t kParentChoosesColour = 0x1;
    static constexpr int32_t kKeysMayPass = 0x2;
    static constexpr int32_t kCtrlPan = 0x10000;
    static constexpr int32_t kFileMagic = 40192;
    static constexpr int kCodeChooseColour = 101;
    static constexpr int kCodeEditKey = 102;

    GradientControl();
    ~GradientControl() override;

    void setKeyCount(int n);
    void setKey(int index, float position, KovaOS::COLORREF colour);
    void setKeyFloat(int index, float position, float r, float g, float b);
    void colourAt(float x, float rgb[3]) const;
    void rebuild();
    void reset();
    static KovaOS::COLORREF toColorRef(const float rgb[3]);
    static void fromColorRef(KovaOS::COLORREF c, float rgb[3]);

    // MultiPoint.
    int hitTest(KovaOS::POINT p) override;
    int pointCount() override { return position.count; }
    void pointScreenPosition(KovaOS::POINT* out, int index) override;
    void getRange(int axis, float* minimum, float* maximum) override;
    void setRange(int axis, float minimum, float maximum, bool notify, bool keep) override;
    void setMarkedRange(float a, float b) override;
    void fitInView() override;

    virtual int32_t editKey(int index);
    virtual int32_t chooseColour(KovaOS::COLORREF* colour);

    // Window handlers.
    void onNcCreate(KovaOS::CreateStruct* cs) override;
    void onPaint(KovaOS::PAINTSTRUCT* ps) override;
    void onMouseMove(int x, int y, uint32_t keys) override;
    void onMButtonDown(int x, int y, uint32_t keys) override;
    void onMButtonUp(int x, int y, uint32_t keys) override;
    void onLButtonDblClk(int x, int y, uint32_t keys) override;
    void onMouseWheel(int x, int y, uint32_t keys, int delta) override;
    void onCommand(int id) override;
    bool onSetCursor(HWND under, int hitTest, int mouseMessage) override;
    void onKeyDown(int key, uint32_t data) override;

    void deleteSelected();
    // Adds a key at client x; its index.
    int addKeyAt(int x, bool roundColour);
    // ".grd": false (with the message box) for a file that cannot be read or written, a bad
    // magic or a count the file cannot hold; the gradient is then unchanged.
    bool loadFile(const std::string& path);
    bool saveFile(const std::string& path);

    int32_t style = 0;
    TrnSpline red, green, blue;
    void* ownedBuffer = nullptr; // nothing reads it
    TrnSpline position;
    float gamma = 1.0f;
    float origin = 0.0f, extent = 1.0f;
    float marked[2];

private:
    int keyX(int index) const;
    float safeExtent() const { return extent == 0.0f ? 1e-6f : extent; }
    void prepareAll();
    int m_panX = 0;
};

// Registers "DiagramControl"'s sibling "trn_color_gradient_control" (background 6) with a factory
// making a GradientControl.
bool registerGradientControlClass(KovaOS::HINSTANCE instance);

} // namespace TRNUtils
