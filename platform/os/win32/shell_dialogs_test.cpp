// The folder picker, the hooked open-file dialog and SHOpenWithDialog.
#include "platform/os/win32/shell_dialogs.h"

#include "platform/os/win32/testing/com_testing.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KovaOS;

// A made-up module handle. It ties the template registered for the hook test to the open-file
// record and to the cleanup in TearDown.
HINSTANCE module() {
    return reinterpret_cast<HINSTANCE>(0x5600);
}

// Each test is a leak check too: the live counts of task strings and shell objects are taken
// before it and must be the same after it, so a test has to free each name and release each
// reference it gets.
class ShellDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        tasksBefore = KovaOS::testing::liveTaskAllocations();
        objectsBefore = KovaOS::testing::liveShellObjects();
    }
    void TearDown() override {
        EXPECT_EQ(KovaOS::testing::liveTaskAllocations(), tasksBefore);
        EXPECT_EQ(KovaOS::testing::liveShellObjects(), objectsBefore);
        resetWindows();
        unregisterResources(module());
    }
    // Runs the picker as a caller that adds folders does: current options plus folders and
    // multiple selection, each path read and freed.
    static HRESULT pick(std::vector<std::u16string>* paths, uint32_t* options = nullptr) {
        IFileOpenDialog* dialog = nullptr;
        HRESULT hr = coCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog));
        if (hr != S_OK) {
            return hr;
        }
        uint32_t current = 0;
        dialog->GetOptions(&current);
        // The new flags are joined to the current ones because SetOptions takes the whole set;
        // passing only these two would drop the dialog's own options.
        dialog->SetOptions(current | FOS_PICKFOLDERS | FOS_ALLOWMULTISELECT);
        if (options) {
            dialog->GetOptions(options);
        }
        hr = dialog->Show(nullptr);
        // A cancelled Show has no results: GetResults would fail and leave no array to count, so
        // hr goes straight to the caller.
        if (hr == S_OK) {
            IShellItemArray* items = nullptr;
            hr = dialog->GetResults(&items);
            uint32_t count = 0;
            items->GetCount(&count);
            for (uint32_t i = 0; i < count; ++i) {
                IShellItem* item = nullptr;
                if (items->GetItemAt(i, &item) == S_OK) {
                    char16_t* name = nullptr;
                    if (item->GetDisplayName(SIGDN_FILESYSPATH, &name) == S_OK) {
                        paths->push_back(name);
                        coTaskMemFree(name);
                    }
                    // Release returns the references left. Zero while the array is still alive
                    // means the array holds no reference to the item it handed out.
                    EXPECT_EQ(item->Release(), 0u);
                }
            }
            EXPECT_EQ(items->Release(), 0u);
        }
        EXPECT_EQ(dialog->Release(), 0u);
        return hr;
    }
    size_t tasksBefore = 0, objectsBefore = 0;
};

TEST_F(ShellDialogs, FolderPickerAnswersInOrderAndCancels) {
    // Two answers serve three picks: the list, then the explicit cancel, then an empty queue.
    queueFolderDialogAnswer(std::vector<std::u16string>{u"/shaders/include", u"/usr/osl"});
    queueFolderDialogAnswer(std::nullopt);
    std::vector<std::u16string> paths;
    uint32_t options = 0;
    EXPECT_EQ(pick(&paths, &options), S_OK);
    EXPECT_TRUE(options & FOS_PICKFOLDERS);
    EXPECT_TRUE(options & FOS_ALLOWMULTISELECT);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"/shaders/include", u"/usr/osl"}));
    paths.clear();
    EXPECT_EQ(pick(&paths), hresultFromWin32(ERROR_CANCELLED));
    // 1223 is 0x4C7; its low 16 bits joined with 0x80070000 give 0x800704C7.
    EXPECT_EQ(hresultFromWin32(ERROR_CANCELLED), HRESULT(0x800704C7u));
    EXPECT_EQ(pick(&paths), hresultFromWin32(ERROR_CANCELLED)); // nothing queued
    EXPECT_TRUE(paths.empty());
    ASSERT_EQ(folderDialogCalls().size(), 3u);
    EXPECT_TRUE(folderDialogCalls()[0].answer.has_value());
    EXPECT_FALSE(folderDialogCalls()[1].answer.has_value());
}

TEST_F(ShellDialogs, SingleSelectionAndItemNames) {
    IFileOpenDialog* dialog = nullptr;
    ASSERT_EQ(coCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog)),
              S_OK);
    IShellItem* item = nullptr;
    EXPECT_EQ(dialog->GetResult(&item), E_UNEXPECTED); // before Show
    // Two paths are queued but FOS_ALLOWMULTISELECT was not set, so the picker keeps only the
    // first, as the array count below confirms.
    queueFolderDialogAnswer(std::vector<std::u16string>{u"/a/first", u"/b/second"});
    ASSERT_EQ(dialog->Show(nullptr), S_OK);
    ASSERT_EQ(dialog->GetResult(&item), S_OK);
    char16_t* name = nullptr;
    ASSERT_EQ(item->GetDisplayName(SIGDN_NORMALDISPLAY, &name), S_OK);
    EXPECT_EQ(std::u16string(name), u"first");
    coTaskMemFree(name);
    // A form that is neither of the two served fails without allocating, so there is no string to
    // free after it.
    EXPECT_EQ(item->GetDisplayName(0x1234, &name), E_INVALIDARG);
    IUnknown* unknown = nullptr;
    // QueryInterface adds a reference to the same object: the count is then 2, so the first
    // Release answers 1 and the one through unknown answers 0.
    EXPECT_EQ(item->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(item->Release(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);
    IShellItemArray* items = nullptr;
    ASSERT_EQ(dialog->GetResults(&items), S_OK);
    uint32_t count = 0;
    items->GetCount(&count);
    EXPECT_EQ(count, 1u); // only the first without multiple selection
    EXPECT_EQ(items->GetItemAt(1, &item), E_INVALIDARG);
    items->Release();
    EXPECT_EQ(dialog->Release(), 0u);
    void* other = nullptr;
    // An interface id passed as the class id is an unknown class; the next call has the right
    // class but an interface the dialog does not offer.
    EXPECT_EQ(coCreateInstance(IID_IShellItem, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &other),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(coCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IShellItem,
                               &other),
              E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

// The hook of a preview template: what it saw, and the paths it read through the length-first
// protocol into a 260-unit buffer when they fit, else one of their size.
struct HookLog {
    std::vector<UINT> messages;
    std::vector<std::u16string> paths;
    LPARAM initParam = 0;
    HWND explorer = nullptr;
};
// The hook is a plain function pointer and cannot carry test state, so it shares this log; the
// test resets it before each dialog.
HookLog& hookLog() {
    static HookLog h;
    return h;
}

uintptr_t previewHook(HWND h, UINT msg, WPARAM, LPARAM l) {
    if (msg == WM_INITDIALOG) {
        hookLog().messages.push_back(msg);
        hookLog().initParam = l;
        return 1;
    }
    if (msg != WM_NOTIFY) {
        return 0;
    }
    const auto* hdr = reinterpret_cast<const NMHDR*>(l);
    hookLog().messages.push_back(UINT(int(hdr->code)));
    if (int(hdr->code) != CDN_SELCHANGE) {
        return 0;
    }
    hookLog().explorer = hdr->hwndFrom;
    // The hook gets the template window; the dialog that answers CDM_GETFILEPATH is its parent.
    const HWND dialog = getParent(h);
    // A call without a buffer returns the units needed, terminator included: 301 for the 300-unit
    // path.
    const LRESULT size = sendMessage(dialog, CDM_GETFILEPATH, 0, 0);
    std::u16string path;
    // A size of 260 still fits the fixed buffer, since the size already counts the terminator.
    if (size < 261) {
        char16_t buffer[260];
        if (sendMessage(dialog, CDM_GETFILEPATH, 260, LPARAM(buffer)) > 0) {
            path = buffer;
        }
    } else {
        std::vector<char16_t> buffer(size_t(size), u'#');
        if (sendMessage(dialog, CDM_GETFILEPATH, WPARAM(size), LPARAM(buffer.data())) > 0) {
            path = buffer.data();
        }
        // A buffer one short gets nothing.
        std::vector<char16_t> shorter(size_t(size - 1), u'#');
        // For the long path this offers 300 units where 301 are needed; the first # must survive,
        // so nothing may be written, not even a cut path.
        sendMessage(dialog, CDM_GETFILEPATH, WPARAM(size - 1), LPARAM(shorter.data()));
        EXPECT_EQ(shorter[0], u'#');
    }
    // Pushed even when the read failed, as an empty string, so the log has one entry for each
    // selection.
    hookLog().paths.push_back(path);
    return 1;
}

TEST_F(ShellDialogs, TheHookSeesInitThenEachSelection) {
    registerDialog(module(),
                   {108, 271, 150, true, u"", {{1021, ControlKind::Static, 0, 0, 10, 10, u""}}});
    hookLog() = HookLog();
    // One slash and 299 letters make 300 units, too long for the fixed buffer, which sends the
    // hook down its second branch.
    const std::u16string longPath = u"/" + std::u16string(299, u'm');
    queueOpenFileAnswer(u"/mats/b.kvmat", {u"/mats/a.kvmat", longPath, u"/mats/b.kvmat"});
    char16_t file[4096] = {};
    OpenFileName ofn;
    ofn.file = file;
    ofn.maxFile = 4096;
    ofn.title = u"Open KVmat material";
    ofn.flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_ENABLETEMPLATE | OFN_FILEMUSTEXIST;
    ofn.instance = module();
    ofn.templateId = 108;
    ofn.hook = previewHook;
    ofn.custData = 77;
    ASSERT_TRUE(getOpenFileName(&ofn));
    EXPECT_EQ(std::u16string(file), u"/mats/b.kvmat");
    EXPECT_EQ(hookLog().initParam, LPARAM(&ofn));
    EXPECT_EQ(hookLog().messages, (std::vector<UINT>{WM_INITDIALOG, UINT(CDN_SELCHANGE),
                                                     UINT(CDN_SELCHANGE), UINT(CDN_SELCHANGE)}));
    EXPECT_EQ(hookLog().paths,
              (std::vector<std::u16string>{u"/mats/a.kvmat", longPath, u"/mats/b.kvmat"}));
    EXPECT_EQ(longPath.size(), 300u);
    // Both windows went before the dialog answered.
    EXPECT_FALSE(isWindow(hookLog().explorer));
    EXPECT_TRUE(topLevelWindows().empty());

    // Without the hook flag no template is made; a cancel still runs the hook.
    hookLog() = HookLog();
    queueOpenFileAnswer(std::nullopt, {u"/x"});
    EXPECT_FALSE(getOpenFileName(&ofn));
    EXPECT_EQ(hookLog().messages, (std::vector<UINT>{WM_INITDIALOG, UINT(CDN_SELCHANGE)}));
    hookLog() = HookLog();
    // ofn.hook is still set; without OFN_ENABLEHOOK it must be ignored.
    ofn.flags = OFN_FILEMUSTEXIST;
    queueOpenFileAnswer(u"/y", {u"/x"});
    EXPECT_TRUE(getOpenFileName(&ofn));
    EXPECT_TRUE(hookLog().messages.empty());
}

TEST_F(ShellDialogs, OpenWithIsRecorded) {
    OPENASINFO info;
    info.pcszFile = u"/shaders/a.osl";
    info.oaifInFlags = OAIF_ALLOW_REGISTRATION | OAIF_EXEC;
    EXPECT_EQ(shOpenWithDialog(nullptr, &info), S_OK);
    queueOpenWithResult(E_FAIL);
    EXPECT_EQ(shOpenWithDialog(nullptr, &info), E_FAIL);
    EXPECT_EQ(shOpenWithDialog(nullptr, nullptr), E_INVALIDARG);
    // The scripted failure is recorded like a success, while the call without a record is refused
    // and leaves no entry.
    ASSERT_EQ(shellCalls().size(), 2u);
    EXPECT_EQ(shellCalls()[0].verb, u"openwith");
    EXPECT_EQ(shellCalls()[0].file, u"/shaders/a.osl");
    EXPECT_EQ(shellCalls()[0].show, int(OAIF_ALLOW_REGISTRATION | OAIF_EXEC));
}

} // namespace
