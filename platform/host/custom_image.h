// The host's image control ("CustImage", ControlKind::Image of the window layer): a module
// hands it an image list and an index to show. Nothing is painted; the control keeps what it was
// given, so listings and tests can show it.
#pragma once

#include "platform/host/max_types.h"
#include "platform/os/win32/image_list.h"

class ICustImage {
public:
    // Shows image index of list at w x h pixels (the list stays the caller's).
    virtual void SetImage(KovaOS::HIMAGELIST list, int index, int w, int h) = 0;

protected:
    virtual ~ICustImage() = default;
    friend void ReleaseICustImage(ICustImage* image);
};

// The control's interface, or null when hwnd is no image control; release it with
// ReleaseICustImage.
ICustImage* GetICustImage(HWND hwnd);
void ReleaseICustImage(ICustImage* image);

namespace KovaHost {

// What an image control was last given; false for a window that is no live image control.
struct CustImageState {
    KovaOS::HIMAGELIST list = nullptr;
    int index = -1;
    int width = 0, height = 0;
};
bool custImageState(HWND hwnd, CustImageState* out);

} // namespace KovaHost
