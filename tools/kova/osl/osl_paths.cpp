// kova osl digest and includes: the content name of a shader source (the MD5 of its bytes up
// to the first NUL, as the integrator names compiled shaders) and the include folder list the
// OSL module builds from its variable.
#include "core/md5.h"
#include "core/string_builder.h"
#include "platform/os/regular_file.h"
#include "shader/osl/engine/include_folders.h"
#include "tools/kova/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kovatool {

namespace {

constexpr uint64_t kMaxDigestBytes = uint64_t(1) << 31; // what a 32-bit count covers

struct DigestArgs {
    std::string file;
};

// Hashes in pieces, so memory use stays at one 64 KiB buffer whatever the file's size. An empty
// file and one starting with a NUL both give the MD5 of no bytes,
// D41D8CD98F00B204E9800998ECF8427E.
int runDigest(const DigestArgs& args) {
    std::string why;
    const int fd = KovaOS::openRegularFile(args.file.c_str(), &why);
    if (fd < 0) {
        std::fprintf(stderr, "kova osl: %s: %s\n", args.file.c_str(), why.c_str());
        return 1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) > kMaxDigestBytes) {
        std::fprintf(stderr, "kova osl: %s: %s\n", args.file.c_str(),
                     errno ? std::strerror(errno) : "larger than 2 GiB");
        ::close(fd);
        return 1;
    }
    KUtils::Md5Context context;
    std::vector<char> buffer(1 << 16);
    uint64_t total = 0;
    for (bool ended = false; !ended;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal may interrupt the read before any data arrives; that is no error, and the read
        // is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "kova osl: %s: %s\n", args.file.c_str(), std::strerror(errno));
            ::close(fd);
            return 1;
        }
        if (n == 0)
            break;
        size_t take = size_t(n);
        // If the NUL is at index 10 of the buffer, 10 bytes are hashed and the loop ends after
        // this piece; the NUL itself is left out.
        if (const void* nul = std::memchr(buffer.data(), 0, take)) { // the text ends there
            take = size_t(static_cast<const char*>(nul) - buffer.data());
            ended = true;
        }
        // The file can grow after its size was checked, so the total is capped here as well: with
        // 100 bytes left, a full read of 65536 adds only 100.
        take = size_t(std::min<uint64_t>(take, kMaxDigestBytes - total));
        context.update(buffer.data(), uint32_t(take));
        total += take;
        if (total >= kMaxDigestBytes)
            break;
    }
    ::close(fd);
    uint8_t digest[16];
    context.final(digest);
    KUtils::StringBuilder text(33);
    text.appendBytes(digest, 16, KUtils::StringBuilder::kBytesUpper);
    std::printf("%s\n", text.text());
    return 0;
}

// The help text repeats the size limit and the NUL rule of runDigest, so they must change
// together.
const Command<DigestArgs> kDigest{
    "osl digest", "the content name of a shader source",
    "Prints the 32 upper-case hexadecimal digits of the MD5 digest of FILE's bytes up to its\n"
    "first NUL byte: the name the OSL integrator gives a source's compiled form. FILE must be a\n"
    "regular file of at most 2 GiB.\n",
    [](CLI::App& app, DigestArgs& a) {
        app.add_option("FILE", a.file, "the source")->required()->type_name("FILE");
    },
    runDigest};

struct IncludesArgs {
    // Unset means the option was not given, which differs from an empty value: the latter still
    // builds a list of its own.
    std::optional<std::string> env;
};

int runIncludes(const IncludesArgs& args) {
    // Declared outside the if because list may refer to it until the end of the function.
    std::optional<KovaOSL::IncludeFolderList> own;
    if (args.env)
        own.emplace(args.env->c_str());
    const KovaOSL::IncludeFolderList& list = own ? *own : KovaOSL::IncludeFolderList::instance();
    // System folders come first in the list: with a systemCount of 2 and 5 folders, indexes 0 and
    // 1 print as system, 2 to 4 as user.
    for (int i = 0; i < list.folders.count(); ++i)
        std::printf("%s %s\n", i < list.systemCount ? "system" : "user", list.folders[i].c_str());
    return 0;
}

const Command<IncludesArgs> kIncludes{
    "osl includes", "the OSL module's include folder list",
    "Prints the include folders the OSL module builds from KOVA_OSL_PATH_HOST2020 (or from\n"
    "VALUE): the value split at ';', each piece trimmed, empty pieces dropped; one line each,\n"
    "\"system\" or \"user\" first.\n",
    [](CLI::App& app, IncludesArgs& a) {
        app.add_option("--env", a.env, "a value of the variable to use instead")
            ->type_name("VALUE");
    },
    runIncludes};

} // namespace

} // namespace kovatool
