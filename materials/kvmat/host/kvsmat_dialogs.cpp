/*
 * Builds the dialog resources in code and runs the open-file dialog, with a preview panel when the
 * library can deliver thumbnails. browseForFile keeps a browse cache on its stack and passes its
 * address in the open-file record; previewHook receives that record at WM_INITDIALOG, and
 * initPreview stores the address in activeBrowseCache. Later file and list notifications reach the
 * cache through this one shared pointer. registerResources has to run for the same module first,
 * since the preview template and the default bitmap are looked up there.
 */
#include "materials/kvmat/host/kvsmat_dialogs.h"

#include "core/char_string.h"
#include "core/text_encoding.h"
#include "platform/host/asset.h"
#include "platform/host/mstr.h"
#include "platform/kova/valloc.h"
#include "platform/os/win32/image_list.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace KvsmatDialogs {

// Borrowed, not owned: it points to a local of browseForFile. initPreview also stores null when
// the record carries no cache, and previewHook then ignores selection notifications.
KUtils::MaterialBrowseCache* activeBrowseCache = nullptr;

namespace {

using KovaOS::ControlKind;

constexpr uint32_t kVScroll = 0x00200000u; // WS_VSCROLL
constexpr int kSize = KUtils::kThumbnailSize;

// The first call only measures, the second converts. The extra byte leaves room for a terminator
// whether or not the measured count includes it, and the result is cut at the first zero. A
// negative count is taken as 0.
std::string utf8Of(const char16_t* text) {
    const int bytes = KUtils::wideToUtf8(text, nullptr, 0);
    std::string out(size_t(std::max(bytes, 0)) + 1, '\0');
    KUtils::wideToUtf8(text, out.data(), int(out.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The file dialog told of a new file under the cursor: its materials are listed and the first
// one's thumbnail shown.
bool selectionChanged(HWND hwnd, KUtils::MaterialBrowseCache& cache) {
    // In an explorer-style dialog the hook's window is a child of the real dialog, and the CDM_
    // messages must go to that parent.
    const HWND explorer = KovaOS::getParent(hwnd);
    // The length first; a long path gets a buffer of its own length.
    const auto length = KovaOS::sendMessage(explorer, KovaOS::CDM_GETFILEPATH, 0, 0);
    // A measured length of 300 gives 301 units, one of 40 gives 261, and an error (negative) also
    // gives 261. One unit less than the buffer is offered to the call, so the last stays zero.
    std::u16string buffer(size_t(std::max<KovaOS::INT_PTR>(length, 260)) + 1, u'\0');
    const auto got = KovaOS::sendMessage(explorer, KovaOS::CDM_GETFILEPATH, buffer.size() - 1,
                                         reinterpret_cast<KovaOS::LPARAM>(buffer.data()));
    // Without a path the list and currentPath keep their values, and the hook answers 0.
    if (got <= 0) {
        return false;
    }
    const std::string path = utf8Of(buffer.c_str());
    // Must be current before any thumbnail is asked for: listSelectionChanged later takes the path
    // of the listed names from here.
    cache.currentPath = path.c_str();
    const KUtils::CharString name =
        KUtils::fillMaterialList(cache, hwnd, path.c_str(), nullptr, nullptr);
    if (name.ptr()) {
        KUtils::showThumbnail(cache, hwnd, cache.currentPath.c_str(), name.c_str());
    }
    return true;
}

// The user picked a name in the preview's list.
void listSelectionChanged(HWND hwnd, KUtils::MaterialBrowseCache& cache) {
    const HWND list = KovaOS::getDlgItem(hwnd, kMaterialListId);
    const auto index = KovaOS::sendMessage(list, KovaOS::LB_GETCURSEL, 0, 0);
    // The item's own length first: an item longer than the longest listed cannot overrun.
    const auto length = KovaOS::sendMessage(list, KovaOS::LB_GETTEXTLEN, KovaOS::WPARAM(index), 0);
    // Also catches a list without a selection: the index is then -1, for which the length query
    // fails with a negative value.
    if (length < 0) {
        return;
    }
    // The larger of the two lengths plus a terminator: an item of 12 units with a longest name of
    // 20 gets 21 units.
    std::u16string text(size_t(std::max<KovaOS::INT_PTR>(length, cache.maxNameLength)) + 1, u'\0');
    KovaOS::sendMessage(list, KovaOS::LB_GETTEXT, KovaOS::WPARAM(index),
                        reinterpret_cast<KovaOS::LPARAM>(text.data()));
    // The list box holds UTF-16, while the cache and the library take names in UTF-8.
    const std::string name = utf8Of(text.c_str());
    KUtils::showThumbnail(cache, hwnd, cache.currentPath.c_str(), name.c_str());
}

void initPreview(HWND hwnd, const KovaOS::OpenFileName& ofn) {
    auto* cache = reinterpret_cast<KUtils::MaterialBrowseCache*>(ofn.custData);
    activeBrowseCache = cache;
    if (!cache) {
        return;
    }
    cache->imageList = KovaOS::imageListCreate(kSize, kSize, KovaOS::ILC_COLOR32, 1, 1);
    // If the bitmap is not found, defaultImage keeps its initial -1. Otherwise this is the first
    // image added, so the default has index 0 and the list holds its own copy when the bitmap is
    // deleted.
    if (const KovaOS::HBITMAP none = KovaOS::loadBitmap(ofn.instance, kNoPreviewBitmapId)) {
        cache->defaultImage = KovaOS::imageListAdd(cache->imageList, none, nullptr);
        KovaOS::deleteObject(none);
    }
    cache->hasImageList = true;
    // The template is laid out in dialog units, whose pixel size depends on the font, but
    // thumbnails are 128 pixels. The controls are therefore placed again in pixels: 133 is 128
    // plus a gap of 5, and 261 is 133 plus 128. With a caption 13 pixels high, list and picture
    // start at 18 and the panel is 146 high. These numbers must change together with
    // kThumbnailSize.
    KovaOS::RECT caption{0, 0, 0, 0};
    KovaOS::getClientRect(KovaOS::getDlgItem(hwnd, kListCaptionId), &caption);
    KovaOS::moveWindow(KovaOS::getDlgItem(hwnd, kMaterialListId), caption.left, caption.bottom + 5,
                       kSize, kSize, true);
    KovaOS::moveWindow(KovaOS::getDlgItem(hwnd, kPreviewImageId), caption.left + 133,
                       caption.bottom + 5, kSize, kSize, true);
    KovaOS::setWindowPos(KovaOS::getDlgItem(hwnd, kPreviewCaptionId), nullptr, caption.left + 133,
                         caption.top, 0, 0, KovaOS::SWP_NOSIZE | KovaOS::SWP_NOZORDER);
    KovaOS::setWindowPos(hwnd, nullptr, 0, 0, 261, caption.bottom + 133,
                         KovaOS::SWP_NOMOVE | KovaOS::SWP_NOZORDER);
}

} // namespace

std::vector<uint32_t> noPreviewPixels() {
    constexpr uint32_t kField = 0xFFC0C0C0u;
    constexpr uint32_t kCross = 0xFF606060u;
    std::vector<uint32_t> pixels(size_t(kSize) * kSize, kField);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Marks both diagonals, each three pixels wide within a row. In row 10 these are x = 9
            // to 11 and x = 116 to 118, because x + y is 127 on the second diagonal.
            if (std::abs(x - y) <= 1 || std::abs(x + y - (kSize - 1)) <= 1) {
                pixels[size_t(y) * kSize + size_t(x)] = kCross;
            }
        }
    }
    return pixels;
}

// Both templates use the same id for their material list, which lets fillMaterialList work on
// either window.
void registerResources(HINSTANCE module) {
    KovaOS::registerDialog(
        module, {kRollupDialogId,
                 217,
                 116,
                 true,
                 u"",
                 {
                     {1023, ControlKind::Static, 4, 4, 120, 8, u"Library file:"},
                     {kFileButtonId, ControlKind::Button, 4, 14, 209, 14, u"File..."},
                     {1024, ControlKind::Static, 4, 32, 120, 8, u"Materials in the file:"},
                     {kSpareButtonId, ControlKind::Button, 163, 30, 50, 11, u"Reload"},
                     {kMaterialListId, ControlKind::ListBox, 4, 43, 209, 69, u"", false, u"",
                      KovaOS::LBS_NOTIFY | kVScroll | KovaOS::WS_BORDER},
                 }});
    // The positions of these four controls are only a start; initPreview replaces them when it is
    // given a cache.
    KovaOS::registerDialog(
        module,
        {kPreviewTemplateId,
         271,
         150,
         true,
         u"",
         {
             {kListCaptionId, ControlKind::Static, 0, 0, 80, 8, u"Materials:"},
             {kMaterialListId, ControlKind::ListBox, 0, 12, 85, 128, u"", false, u"",
              KovaOS::LBS_NOTIFY},
             {kPreviewCaptionId, ControlKind::Static, 89, 0, 80, 8, u"Preview:"},
             {kPreviewImageId, ControlKind::Static, 89, 12, 85, 128, u"", false, u"CustImage"},
         }});
    KovaOS::registerBitmap(module, kNoPreviewBitmapId, kSize, kSize, noPreviewPixels());
}

// Answers 1 for a message it has handled and 0 to leave it to the dialog's default handling.
uintptr_t previewHook(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case KovaOS::WM_INITDIALOG:
        if (lParam) {
            initPreview(hwnd, *reinterpret_cast<const KovaOS::OpenFileName*>(lParam));
        }
        return 1;
    case KovaOS::WM_NOTIFY: {
        const auto* header = reinterpret_cast<const KovaOS::NMHDR*>(lParam);
        // The notification code is unsigned in the header, but the CDN_ values are negative, so it
        // is compared as an int.
        if (header && int(header->code) == KovaOS::CDN_SELCHANGE && activeBrowseCache) {
            return selectionChanged(hwnd, *activeBrowseCache) ? 1 : 0;
        }
        return 0;
    }
    case KovaOS::WM_COMMAND:
        // The low word is the control's id and the high word its notification. The list box sends
        // this one because its template sets LBS_NOTIFY.
        if (KovaOS::loWord(wParam) == kMaterialListId &&
            KovaOS::hiWord(wParam) == KovaOS::LBN_SELCHANGE && activeBrowseCache) {
            listSelectionChanged(hwnd, *activeBrowseCache);
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}

char16_t* browseForFile(HINSTANCE module, HWND owner, const char16_t* current,
                        KUtils::GetMaterialListFn listFn,
                        KUtils::GetEncodedThumbnailFn thumbnailFn) {
    std::u16string file(kFileBufferUnits, u'\0');
    if (current && *current) {
        MSTR resolved =
            IFileResolutionManager::GetInstance()->GetFullFilePath(current, kAssetTypeKvmat);
        // Resolution that finds nothing leaves the path as given.
        const std::u16string path = resolved.Length() > 0 ? resolved.data() : current;
        // Copies at most 4095 of the 4096 units, so a path that is too long is cut and still ends
        // in a zero.
        std::copy_n(path.begin(), std::min<size_t>(path.size(), kFileBufferUnits - 1),
                    file.begin());
    }
    // Has to outlive the getOpenFileName call, during which the hook works on it through its
    // address.
    KUtils::MaterialBrowseCache cache(listFn, thumbnailFn);
    // Label and pattern are separated by a zero, and the list ends with two: the one written here
    // and the literal's own.
    static const char16_t kFilter[] = u"KVmat materials\0*.kvmat;*.kvsmat;*.kvscene\0";
    KovaOS::OpenFileName ofn;
    ofn.owner = owner;
    ofn.instance = module;
    ofn.title = u"Open KVmat material";
    ofn.filter = kFilter;
    ofn.file = file.data();
    ofn.maxFile = kFileBufferUnits;
    // Without a thumbnail function no hook or template is set, so the cache stays unused and the
    // plain dialog opens.
    if (thumbnailFn) {
        ofn.flags = kPreviewFlags;
        ofn.custData = reinterpret_cast<KovaOS::LPARAM>(&cache);
        ofn.hook = previewHook;
        ofn.templateId = kPreviewTemplateId;
    } else {
        ofn.flags = kPlainFlags;
    }
    char16_t* answer = nullptr;
    if (KovaOS::getOpenFileName(&ofn)) {
        // A failed allocation gives null, which the caller cannot tell from a cancelled dialog.
        answer = static_cast<char16_t*>(KUtils::vmalloc(kAnswerBytes));
        if (answer) {
            // The block holds 8192 / 2 = 4096 units, so up to 4095 are copied and one is left for
            // the terminator.
            const size_t units = std::min<size_t>(std::char_traits<char16_t>::length(file.data()),
                                                  kAnswerBytes / sizeof(char16_t) - 1);
            std::memcpy(answer, file.data(), units * sizeof(char16_t));
            answer[units] = 0;
        }
    }
    cache.dispose();
    return answer;
}

} // namespace KvsmatDialogs
