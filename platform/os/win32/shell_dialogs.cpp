/*
 * Stands in for the shell's file dialog and its open-with prompt, giving queued answers without
 * showing a window. coCreateInstance makes a FileOpenDialog, Show takes the next queued answer,
 * and GetResult or GetResults wraps the chosen paths in new COM objects. Answers therefore have to
 * be queued before Show runs. Queues and the dialog log live in one static Shell until
 * detail::resetShell empties them, while open-with calls join the list that shellExecute fills.
 * Two counters track live objects and task memory so that tests can look for leaks.
 */
#include "platform/os/win32/shell_dialogs.h"

#include "platform/os/win32/testing/com_testing.h"
#include "platform/os/win32/window_state.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

namespace KovaOS {

namespace {

// Blocks from coTaskMemAlloc not yet freed. Neither this nor the object counter is cleared by
// resetShell, so leftovers from one test still count in the next.
std::atomic<size_t> gTaskAllocations{0};
std::atomic<size_t> gShellObjects{0};

struct Shell {
    // One entry per Show: a list holds the chosen paths, and nullopt means the user cancelled.
    std::deque<std::optional<std::vector<std::u16string>>> answers;
    std::vector<FolderDialogCall> calls;
    std::deque<HRESULT> openWithResults;
};

Shell& shell() {
    static Shell s;
    return s;
}

// Reference counting shared by the objects; the count starts at 1 for the creator.
template <class Base>
class Counted : public Base {
public:
    Counted() { gShellObjects.fetch_add(1); }
    ULONG AddRef() override { return ++refs_; }
    // The count is copied to a local because destroy() deletes the object, and refs_ can't be read
    // after that.
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            destroy();
        }
        return left;
    }

protected:
    // The destructor is protected and not virtual, so deletion has to happen in the final class;
    // each one implements this as "delete this".
    virtual void destroy() = 0;
    ~Counted() { gShellObjects.fetch_sub(1); }
    ULONG refs_ = 1;
};

// The identity test shared by the QueryInterface methods and coCreateInstance; the dialog adds
// IID_IFileDialog at its own checks.
bool unknownOr(const GUID& iid, const GUID& own) {
    return iid == IID_IUnknown || iid == own;
}

class ShellItem final : public Counted<IShellItem> {
public:
    explicit ShellItem(std::u16string path) : path_(std::move(path)) {}
    // The result is nulled before the interface is checked, so a refused request leaves no stale
    // pointer. On success the caller gains a reference and must release it.
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!unknownOr(iid, IID_IShellItem)) {
            return E_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IShellItem*>(this);
        return S_OK;
    }
    // Unsupported calls that hand back a pointer still null it, so a caller that overlooks
    // E_NOTIMPL doesn't follow garbage.
    HRESULT BindToHandler(void*, const GUID&, const GUID&, void** out) override {
        if (out) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT GetParent(IShellItem** parent) override {
        if (parent) {
            *parent = nullptr;
        }
        return E_NOTIMPL;
    }
    // Supports two forms, the full path and the last path component; another form gets
    // E_INVALIDARG with the name left null. On success the caller owns the string and gives it
    // back with coTaskMemFree.
    HRESULT GetDisplayName(SIGDN form, char16_t** name) override {
        if (!name) {
            return E_POINTER;
        }
        *name = nullptr;
        std::u16string text;
        if (form == SIGDN_FILESYSPATH) {
            text = path_;
        } else if (form == SIGDN_NORMALDISPLAY) {
            // Either separator counts: "C:/art/logo.png" gives "logo.png". A path without one is
            // returned whole, and one that ends in a separator gives an empty name.
            const size_t slash = path_.find_last_of(u"/\\");
            text = slash == std::u16string::npos ? path_ : path_.substr(slash + 1);
        } else {
            return E_INVALIDARG;
        }
        // The extra unit holds the terminator, which std::copy doesn't write.
        auto* out = static_cast<char16_t*>(coTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
        if (!out) {
            return E_OUTOFMEMORY;
        }
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        *name = out;
        return S_OK;
    }
    HRESULT GetAttributes(uint32_t, uint32_t* attributes) override {
        if (attributes) {
            *attributes = 0;
        }
        return E_NOTIMPL;
    }
    HRESULT Compare(IShellItem*, uint32_t, int* order) override {
        if (order) {
            *order = 0;
        }
        return E_NOTIMPL;
    }

private:
    void destroy() override { delete this; }
    std::u16string path_;
};

class ShellItemArray final : public Counted<IShellItemArray> {
public:
    // Keeps its own copy of the paths, so the array stays valid after the dialog is released or
    // shown again.
    explicit ShellItemArray(const std::vector<std::u16string>& paths) : paths_(paths) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!unknownOr(iid, IID_IShellItemArray)) {
            return E_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IShellItemArray*>(this);
        return S_OK;
    }
    HRESULT BindToHandler(void*, const GUID&, const GUID&, void** out) override {
        return none(out);
    }
    HRESULT GetPropertyStore(uint32_t, const GUID&, void** out) override { return none(out); }
    HRESULT GetPropertyDescriptionList(const void*, const GUID&, void** out) override {
        return none(out);
    }
    HRESULT GetAttributes(uint32_t, uint32_t, uint32_t* attributes) override {
        if (attributes) {
            *attributes = 0;
        }
        return E_NOTIMPL;
    }
    HRESULT GetCount(uint32_t* count) override {
        if (!count) {
            return E_POINTER;
        }
        *count = uint32_t(paths_.size());
        return S_OK;
    }
    // Makes a new item on every call, so asking twice for one index gives two objects, each
    // released separately. With two paths, index 2 is already E_INVALIDARG.
    HRESULT GetItemAt(uint32_t index, IShellItem** item) override {
        if (!item) {
            return E_POINTER;
        }
        *item = nullptr;
        if (index >= paths_.size()) {
            return E_INVALIDARG;
        }
        *item = new (std::nothrow) ShellItem(paths_[index]);
        return *item ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT EnumItems(void** items) override { return none(items); }

private:
    // Shared by the calls that only null their result and answer E_NOTIMPL.
    static HRESULT none(void** out) {
        if (out) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
    void destroy() override { delete this; }
    std::vector<std::u16string> paths_;
};

class FileOpenDialog final : public Counted<IFileOpenDialog> {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        // One pointer serves both dialog interfaces because IFileOpenDialog extends IFileDialog.
        if (!(unknownOr(iid, IID_IFileOpenDialog) || iid == IID_IFileDialog)) {
            return E_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IFileOpenDialog*>(this);
        return S_OK;
    }
    // Uses up one queued answer and returns at once. An empty queue acts like a cancelled dialog,
    // so a test that forgets to queue an answer gets ERROR_CANCELLED.
    HRESULT Show(HWND owner) override {
        Shell& s = shell();
        FolderDialogCall call{owner, options_, title_, std::nullopt};
        std::optional<std::vector<std::u16string>> answer;
        if (!s.answers.empty()) {
            answer = s.answers.front();
            s.answers.pop_front();
        }
        // Without FOS_ALLOWMULTISELECT only the first path counts: three queued paths become one.
        if (answer && !(options_ & FOS_ALLOWMULTISELECT) && answer->size() > 1) {
            answer->resize(1);
        }
        // An empty list is turned into a cancel. A set chosen_ thus holds at least one path, which
        // the front() in GetResult depends on.
        if (answer && answer->empty()) {
            answer.reset();
        }
        // Logs the answer after trimming, so the log shows what the caller received, not what was
        // queued.
        call.answer = answer;
        s.calls.push_back(call);
        // Overwrites the previous choice, and a cancelled Show clears it, so old results can't be
        // fetched afterwards.
        chosen_ = answer;
        return answer ? S_OK : hresultFromWin32(ERROR_CANCELLED);
    }
    // Like several setters below, accepts the value and drops it; only options and title are kept
    // and show up in the log.
    HRESULT SetFileTypes(UINT, const void*) override { return S_OK; }
    HRESULT SetFileTypeIndex(UINT) override { return S_OK; }
    HRESULT GetFileTypeIndex(UINT* index) override {
        if (!index) {
            return E_POINTER;
        }
        *index = 1;
        return S_OK;
    }
    HRESULT Advise(void*, uint32_t* cookie) override {
        if (cookie) {
            *cookie = 0;
        }
        return E_NOTIMPL;
    }
    HRESULT Unadvise(uint32_t) override { return E_NOTIMPL; }
    // Replaces the whole set, defaults included. A caller that wants to add one flag reads
    // GetOptions first and combines the two.
    HRESULT SetOptions(uint32_t options) override {
        options_ = options;
        return S_OK;
    }
    HRESULT GetOptions(uint32_t* options) override {
        if (!options) {
            return E_POINTER;
        }
        *options = options_;
        return S_OK;
    }
    HRESULT SetDefaultFolder(IShellItem*) override { return S_OK; }
    HRESULT SetFolder(IShellItem*) override { return S_OK; }
    HRESULT GetFolder(IShellItem** folder) override { return noItem(folder); }
    HRESULT GetCurrentSelection(IShellItem** item) override { return noItem(item); }
    HRESULT SetFileName(const char16_t*) override { return S_OK; }
    HRESULT GetFileName(char16_t** name) override {
        if (name) {
            *name = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT SetTitle(const char16_t* title) override {
        title_ = detail::boundedText(title, 4096);
        return S_OK;
    }
    HRESULT SetOkButtonLabel(const char16_t*) override { return S_OK; }
    HRESULT SetFileNameLabel(const char16_t*) override { return S_OK; }
    // Fails with E_UNEXPECTED before the first Show and after a cancelled one. With several paths
    // chosen it gives the first; GetResults gives them all.
    HRESULT GetResult(IShellItem** item) override {
        if (!item) {
            return E_POINTER;
        }
        *item = nullptr;
        if (!chosen_) {
            return E_UNEXPECTED;
        }
        *item = new (std::nothrow) ShellItem(chosen_->front());
        return *item ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT AddPlace(IShellItem*, int) override { return S_OK; }
    HRESULT SetDefaultExtension(const char16_t*) override { return S_OK; }
    HRESULT Close(HRESULT) override { return S_OK; }
    HRESULT SetClientGuid(const GUID&) override { return S_OK; }
    HRESULT ClearClientData() override { return S_OK; }
    HRESULT SetFilter(void*) override { return E_NOTIMPL; }
    HRESULT GetResults(IShellItemArray** items) override {
        if (!items) {
            return E_POINTER;
        }
        *items = nullptr;
        if (!chosen_) {
            return E_UNEXPECTED;
        }
        *items = new (std::nothrow) ShellItemArray(*chosen_);
        return *items ? S_OK : E_OUTOFMEMORY;
    }
    // There is no live selection apart from the final one, so this too fails until Show has
    // succeeded.
    HRESULT GetSelectedItems(IShellItemArray** items) override { return GetResults(items); }

private:
    static HRESULT noItem(IShellItem** item) {
        if (item) {
            *item = nullptr;
        }
        return E_NOTIMPL;
    }
    void destroy() override { delete this; }
    uint32_t options_ = FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | FOS_NOCHANGEDIR;
    std::u16string title_;
    std::optional<std::vector<std::u16string>> chosen_;
};

} // namespace

bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

HRESULT coInitializeEx(void*, uint32_t) {
    return S_OK;
}

void coUninitialize() {}

// Checks run in a fixed order: aggregation, then class, then interface, all before anything is
// allocated.
HRESULT coCreateInstance(const GUID& clsid, IUnknown* outer, uint32_t, const GUID& iid,
                         void** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    if (outer) {
        return HRESULT(0x80040110u); // CLASS_E_NOAGGREGATION
    }
    if (!(clsid == CLSID_FileOpenDialog)) {
        return REGDB_E_CLASSNOTREG;
    }
    if (!(unknownOr(iid, IID_IFileOpenDialog) || iid == IID_IFileDialog)) {
        return E_NOINTERFACE;
    }
    // The new object already has a count of 1, which passes to the caller; an AddRef here would
    // keep it alive for good.
    auto* dialog = new (std::nothrow) FileOpenDialog;
    if (!dialog) {
        return E_OUTOFMEMORY;
    }
    *out = static_cast<IFileOpenDialog*>(dialog);
    return S_OK;
}

void* coTaskMemAlloc(size_t bytes) {
    // A request for zero bytes still allocates one, so null always means that memory ran out.
    void* p = std::malloc(bytes ? bytes : 1);
    if (p) {
        gTaskAllocations.fetch_add(1);
    }
    return p;
}

// Null is ignored and leaves the counter alone. Blocks must come from coTaskMemAlloc, or the
// counter drops without a matching rise.
void coTaskMemFree(void* block) {
    if (block) {
        gTaskAllocations.fetch_sub(1);
        std::free(block);
    }
}

void queueFolderDialogAnswer(std::optional<std::vector<std::u16string>> paths) {
    shell().answers.push_back(std::move(paths));
}

// Refers to the live log: a later Show adds to it and may move its entries, and resetShell empties
// it.
const std::vector<FolderDialogCall>& folderDialogCalls() {
    return shell().calls;
}

HRESULT shOpenWithDialog(HWND owner, const OPENASINFO* info) {
    // Refused before anything is logged, so a bad call leaves no trace and uses up no queued
    // result.
    if (!info || !info->pcszFile) {
        return E_INVALIDARG;
    }
    ShellCall call;
    call.owner = owner;
    // This verb tells these entries apart from the shellExecute calls in the same list.
    call.verb = u"openwith";
    call.file = detail::boundedText(info->pcszFile, 32767);
    call.parameters = detail::boundedText(info->pcszClass, 4096);
    call.show = int(info->oaifInFlags);
    detail::state().shellCalls.push_back(call);
    Shell& s = shell();
    // By now the call is logged, so a queued failure is recorded as well. With nothing queued the
    // prompt succeeds.
    if (s.openWithResults.empty()) {
        return S_OK;
    }
    const HRESULT r = s.openWithResults.front();
    s.openWithResults.pop_front();
    return r;
}

void queueOpenWithResult(HRESULT result) {
    shell().openWithResults.push_back(result);
}

// Leaves the open-with entries in place, since they sit in detail::state() and not in Shell.
void detail::resetShell() {
    Shell& s = shell();
    s.answers.clear();
    s.calls.clear();
    s.openWithResults.clear();
}

// Most useful as a difference: read it before and after the code under test, and an equal value
// means that every block was freed.
size_t testing::liveTaskAllocations() {
    return gTaskAllocations.load();
}

size_t testing::liveShellObjects() {
    return gShellObjects.load();
}

} // namespace KovaOS
