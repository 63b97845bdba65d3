// The shell's in-process folder and file picker (an IFileOpenDialog made by coCreateInstance),
// the shell items it answers with, the task allocator, and SHOpenWithDialog. Nothing is shown:
// the picker answers from a queue of path lists (an empty list or none cancels) and records
// each call; SHOpenWithDialog is recorded in the shell calls of shell.h and answers S_OK or the
// next scripted failure. Interfaces keep their Windows slot order; operations the layer does
// not serve answer E_NOTIMPL.
#pragma once

#include "platform/os/win32/shell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KovaOS {

using HRESULT = int32_t;
using ULONG = uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
constexpr uint32_t ERROR_CANCELLED = 1223;
constexpr HRESULT hresultFromWin32(uint32_t error) {
    return error == 0 ? S_OK : HRESULT((error & 0xFFFF) | 0x80070000u);
}

struct GUID {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
};
bool operator==(const GUID& a, const GUID& b);

inline constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID CLSID_FileOpenDialog{
    0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
inline constexpr GUID IID_IFileOpenDialog{
    0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
inline constexpr GUID IID_IFileDialog{
    0x42F85136, 0xDB7E, 0x439C, {0x85, 0xF1, 0xE4, 0x07, 0x5D, 0x13, 0x5F, 0xC8}};
inline constexpr GUID IID_IShellItem{
    0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};
inline constexpr GUID IID_IShellItemArray{
    0xB63EA76D, 0x1F85, 0x456F, {0xA1, 0x9C, 0x48, 0x15, 0x9E, 0xFA, 0x85, 0x8B}};

constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

constexpr uint32_t FOS_OVERWRITEPROMPT = 0x2;
constexpr uint32_t FOS_NOCHANGEDIR = 0x8;
constexpr uint32_t FOS_PICKFOLDERS = 0x20;
constexpr uint32_t FOS_FORCEFILESYSTEM = 0x40;
constexpr uint32_t FOS_ALLOWMULTISELECT = 0x200;
constexpr uint32_t FOS_PATHMUSTEXIST = 0x800;
constexpr uint32_t FOS_FILEMUSTEXIST = 0x1000;

using SIGDN = uint32_t;
constexpr SIGDN SIGDN_NORMALDISPLAY = 0;
constexpr SIGDN SIGDN_FILESYSPATH = 0x80058000u;

// Slots as Windows orders them.
struct IUnknown {
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IShellItem : IUnknown {
    virtual HRESULT BindToHandler(void* bindContext, const GUID& handler, const GUID& iid,
                                  void** out) = 0;
    virtual HRESULT GetParent(IShellItem** parent) = 0;
    // SIGDN_FILESYSPATH: the path; SIGDN_NORMALDISPLAY: its last part. Allocated with
    // coTaskMemAlloc: the caller frees it with coTaskMemFree.
    virtual HRESULT GetDisplayName(SIGDN form, char16_t** name) = 0;
    virtual HRESULT GetAttributes(uint32_t mask, uint32_t* attributes) = 0;
    virtual HRESULT Compare(IShellItem* other, uint32_t hint, int* order) = 0;

protected:
    ~IShellItem() = default;
};

struct IShellItemArray : IUnknown {
    virtual HRESULT BindToHandler(void* bindContext, const GUID& handler, const GUID& iid,
                                  void** out) = 0;
    virtual HRESULT GetPropertyStore(uint32_t flags, const GUID& iid, void** out) = 0;
    virtual HRESULT GetPropertyDescriptionList(const void* key, const GUID& iid, void** out) = 0;
    virtual HRESULT GetAttributes(uint32_t flags, uint32_t mask, uint32_t* attributes) = 0;
    virtual HRESULT GetCount(uint32_t* count) = 0;
    // A new reference to the item: the caller releases it.
    virtual HRESULT GetItemAt(uint32_t index, IShellItem** item) = 0;
    virtual HRESULT EnumItems(void** items) = 0;

protected:
    ~IShellItemArray() = default;
};

struct IModalWindow : IUnknown {
    virtual HRESULT Show(HWND owner) = 0;

protected:
    ~IModalWindow() = default;
};

struct IFileDialog : IModalWindow {
    virtual HRESULT SetFileTypes(UINT count, const void* types) = 0;
    virtual HRESULT SetFileTypeIndex(UINT index) = 0;
    virtual HRESULT GetFileTypeIndex(UINT* index) = 0;
    virtual HRESULT Advise(void* events, uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
    virtual HRESULT SetOptions(uint32_t options) = 0;
    virtual HRESULT GetOptions(uint32_t* options) = 0;
    virtual HRESULT SetDefaultFolder(IShellItem* folder) = 0;
    virtual HRESULT SetFolder(IShellItem* folder) = 0;
    virtual HRESULT GetFolder(IShellItem** folder) = 0;
    virtual HRESULT GetCurrentSelection(IShellItem** item) = 0;
    virtual HRESULT SetFileName(const char16_t* name) = 0;
    virtual HRESULT GetFileName(char16_t** name) = 0;
    virtual HRESULT SetTitle(const char16_t* title) = 0;
    virtual HRESULT SetOkButtonLabel(const char16_t* text) = 0;
    virtual HRESULT SetFileNameLabel(const char16_t* label) = 0;
    // The first chosen item (a new reference); E_UNEXPECTED before a successful Show.
    virtual HRESULT GetResult(IShellItem** item) = 0;
    virtual HRESULT AddPlace(IShellItem* item, int place) = 0;
    virtual HRESULT SetDefaultExtension(const char16_t* extension) = 0;
    virtual HRESULT Close(HRESULT result) = 0;
    virtual HRESULT SetClientGuid(const GUID& guid) = 0;
    virtual HRESULT ClearClientData() = 0;
    virtual HRESULT SetFilter(void* filter) = 0;

protected:
    ~IFileDialog() = default;
};

struct IFileOpenDialog : IFileDialog {
    // Every chosen item (a new array); E_UNEXPECTED before a successful Show.
    virtual HRESULT GetResults(IShellItemArray** items) = 0;
    virtual HRESULT GetSelectedItems(IShellItemArray** items) = 0;

protected:
    ~IFileOpenDialog() = default;
};

HRESULT coInitializeEx(void* reserved, uint32_t flags);
void coUninitialize();
// CLSID_FileOpenDialog with IID_IFileOpenDialog, IID_IFileDialog or IID_IUnknown; anything else
// REGDB_E_CLASSNOTREG or E_NOINTERFACE.
HRESULT coCreateInstance(const GUID& clsid, IUnknown* outer, uint32_t context, const GUID& iid,
                         void** out);
void* coTaskMemAlloc(size_t bytes);
void coTaskMemFree(void* block); // null is accepted

// The picker's answers: the chosen paths (only the first without FOS_ALLOWMULTISELECT), or
// nullopt for cancel; Show answers HRESULT_FROM_WIN32(ERROR_CANCELLED) on cancel and when the
// queue is empty.
void queueFolderDialogAnswer(std::optional<std::vector<std::u16string>> paths);
struct FolderDialogCall {
    HWND owner = nullptr;
    uint32_t options = 0;
    std::u16string title;
    std::optional<std::vector<std::u16string>> answer;
};
const std::vector<FolderDialogCall>& folderDialogCalls();

constexpr uint32_t OAIF_ALLOW_REGISTRATION = 0x1;
constexpr uint32_t OAIF_REGISTER_EXT = 0x2;
constexpr uint32_t OAIF_EXEC = 0x4;
struct OPENASINFO {
    const char16_t* pcszFile = nullptr;
    const char16_t* pcszClass = nullptr;
    uint32_t oaifInFlags = 0;
};
// Recorded as a shell call with verb "openwith", the file, the class as parameters and the
// flags as show; E_INVALIDARG without a record or file.
HRESULT shOpenWithDialog(HWND owner, const OPENASINFO* info);
void queueOpenWithResult(HRESULT result);

} // namespace KovaOS
