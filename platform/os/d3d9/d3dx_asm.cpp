// D3DXAssembleShader and its buffers.
#include "platform/os/d3d9/d3dx9.h"
#include "platform/os/d3d9/shader_program.h"
#include "platform/os/d3d9/testing.h"

#include <cstring>
#include <new>
#include <vector>

namespace KovaOS {

namespace {

// Starts with one reference, which belongs to whoever receives the buffer. The count is a plain
// integer, so threads sharing a buffer must order their AddRef and Release calls themselves.
// Constructor and destructor report +1 and -1, which keeps the object count balanced.
class Buffer final : public ID3DXBuffer {
public:
    explicit Buffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { d3d9::countObject(1); }
    ~Buffer() override { d3d9::countObject(-1); }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // Kept in a local because refs_ is gone once the object has deleted itself.
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    void* GetBufferPointer() override { return bytes_.data(); }
    DWORD GetBufferSize() override { return DWORD(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
    ULONG refs_ = 1;
};

ID3DXBuffer* makeBuffer(std::vector<uint8_t> bytes) {
    // A failed allocation of the object gives null instead of an exception; the success path below
    // turns that into E_OUTOFMEMORY.
    return new (std::nothrow) Buffer(std::move(bytes));
}

} // namespace

HRESULT D3DXAssembleShader(const char* text, UINT length, const D3DXMACRO* defines,
                           ID3DXInclude* include, DWORD, ID3DXBuffer** shader,
                           ID3DXBuffer** errors) {
    // Both outputs are cleared before the arguments are checked, so a failing call leaves no stale
    // pointer behind.
    if (shader)
        *shader = nullptr;
    if (errors)
        *errors = nullptr;
    if (!text || defines || include || !shader)
        return D3DERR_INVALIDCALL;
    std::vector<d3d9::Instr> all;
    std::vector<d3d9::AsmError> errs;
    d3d9::Program program;
    // finishProgram runs only on text that assembled; both steps report into errs.
    if (d3d9::assembleText(text, length, all, errs) && d3d9::finishProgram(all, program, errs)) {
        const std::vector<uint32_t> tokens = d3d9::encodeProgram(all);
        // Four bytes a token, in the machine's byte order: 10 tokens make 40 bytes.
        std::vector<uint8_t> bytes(tokens.size() * 4);
        std::memcpy(bytes.data(), tokens.data(), bytes.size());
        *shader = makeBuffer(std::move(bytes));
        return *shader ? D3D_OK : E_OUTOFMEMORY;
    }
    if (errors) {
        std::string joined;
        for (const d3d9::AsmError& e : errs) {
            joined.append("(").append(std::to_string(e.line)).append("): error: ").append(e.text);
            joined += '\n';
        }
        std::vector<uint8_t> bytes(joined.begin(), joined.end());
        // The ending 0 counts in GetBufferSize: 20 characters give 21.
        bytes.push_back(0);
        *errors = makeBuffer(std::move(bytes));
    }
    return D3DXERR_INVALIDDATA;
}

} // namespace KovaOS
