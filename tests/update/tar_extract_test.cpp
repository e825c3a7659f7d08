// Release tarballs, good and hostile, made with Python's tarfile (which writes
// whatever entry it is told to).
#include "update/tar_extract.h"

#include <gtest/gtest.h>

#include "update/update_fixture.h"

#include <map>

namespace koru::update {
namespace {
namespace fs = std::filesystem;
using namespace koru::testing;

// Entries: "f NAME TEXT MODE", "d NAME", "l NAME TARGET" (symbolic), "h NAME TARGET"
// (hard), "p NAME" (FIFO); one a line.
constexpr const char* kMakeTar = R"PY(
import io, sys, tarfile
out, spec = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:gz") as t:
    for line in spec.splitlines():
        kind, name, *rest = line.split(" ")
        info = tarfile.TarInfo(name)
        data = None
        if kind == "f":
            data = rest[0].encode()
            info.size = len(data)
            info.mode = int(rest[1], 8)
        elif kind == "d":
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
        elif kind == "l":
            info.type = tarfile.SYMTYPE
            info.linkname = rest[0]
        elif kind == "h":
            info.type = tarfile.LNKTYPE
            info.linkname = rest[0]
        elif kind == "p":
            info.type = tarfile.FIFOTYPE
        t.addfile(info, io.BytesIO(data) if data is not None else None)
)PY";

// Each test gets a fresh temporary folder with an empty dest inside it, and TearDown removes the
// whole folder, so the tarballs and extracted trees of one test never reach the next.
class TarExtract : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("koru-tar-");
        dest = dir / "dest";
        fs::create_directories(dest);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds a gzipped tar from a spec through the embedded Python script and always writes the
    // same p.tar.gz, so each call replaces the previous package; run_tool reports a nonzero exit
    // of the script as a test failure.
    fs::path tarball(const std::string& spec) {
        const fs::path out = dir / "p.tar.gz";
        run_tool("python3", {"-c", kMakeTar, out.string(), spec});
        return out;
    }

    fs::path dir, dest;
};

TEST_F(TarExtract, UnpacksTheInstallPartsBelowTheTopFolderWithInstallModes) {
    // The top folder koru-0.3.0/ is stripped, and the entry written as ./koru-0.3.0/... counts as
    // below that same top folder; the install script and the README at the top must not appear in
    // dest.
    const fs::path t = tarball(
        "d koru-0.3.0/\n"
        "d koru-0.3.0/bin\n"
        "f koru-0.3.0/bin/koru #!/bin/sh 6755\n"
        "f ./koru-0.3.0/share/applications/com.koru.app.desktop entry 666\n"
        "f koru-0.3.0/libexec/koru/whisper-cli x 700\n"
        "f koru-0.3.0/install run 755\n"
        "f koru-0.3.0/README text 644");
    ASSERT_TRUE(extract_release_tarball(t, dest));
    EXPECT_EQ(read_file_bytes(dest / "bin" / "koru"), "#!/bin/sh");
    EXPECT_EQ(read_file_bytes(dest / "share" / "applications" / "com.koru.app.desktop"), "entry");
    // Modes are set by the extractor, not copied from the tarball: a file with an executable bit
    // ends at 0755 (6755 and 700 alike), a file without one at 0644 (666 becomes 644), and every
    // folder at 0755, including libexec and share, which the tarball never lists.
    EXPECT_EQ(tree_modes(dest), (std::map<std::string, unsigned>{
                                    {"bin", 0755},
                                    {"bin/koru", 0755},  // no setuid or setgid bit
                                    {"libexec", 0755},
                                    {"libexec/koru", 0755},
                                    {"libexec/koru/whisper-cli", 0755},
                                    {"share", 0755},
                                    {"share/applications", 0755},
                                    {"share/applications/com.koru.app.desktop", 0644},
                                }))
        << "the installer and the notes at the top are no part of an install";
}

// `tar -C dir .` names the folder itself "./" and every entry below it "./...".
TEST_F(TarExtract, AcceptsTheNamesThatTarGivesAFolderPackedFromInside) {
    const fs::path staging = dir / "staging";
    fs::create_directories(staging / "koru-0.3.0" / "bin");
    write_file_bytes(staging / "koru-0.3.0" / "bin" / "koru", "program");
    const fs::path t = dir / "dot.tar.gz";
    run_tool("tar", {"-czf", t.string(), "-C", staging.string(), "."});
    const auto listing = run_tool("tar", {"-tzf", t.string()});
    // Checks that the listing starts with the bare ./ entry, so the test fails here instead of
    // passing without ever meeting that form of name.
    ASSERT_EQ(listing.out.substr(0, 3), "./\n") << listing.out;
    Status st = extract_release_tarball(t, dest);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_file_bytes(dest / "bin" / "koru"), "program");
}

TEST_F(TarExtract, RefusesWhatCouldLeaveTheFolderOrIsNotAPlainFile) {
    struct Case {
        const char* what;
        const char* spec;
    };
    // Each hostile case except the lone top-level file also holds a valid program entry, so a
    // refusal has to come from the one bad entry rather than from an empty or partial package.
    const Case cases[] = {
        {"an absolute name", "f koru-0.3.0/bin/koru x 755\nf /tmp/koru-escape x 644"},
        {"a climbing name", "f koru-0.3.0/bin/koru x 755\nf koru-0.3.0/../koru-escape x 644"},
        {"a symbolic link out", "f koru-0.3.0/bin/koru x 755\nl koru-0.3.0/bin/etc /etc"},
        {"a symbolic link inside", "f koru-0.3.0/bin/koru x 755\nl koru-0.3.0/bin/k koru"},
        {"a hard link", "f koru-0.3.0/bin/koru x 755\nh koru-0.3.0/bin/k koru-0.3.0/bin/koru"},
        {"a FIFO", "f koru-0.3.0/bin/koru x 755\np koru-0.3.0/bin/fifo"},
        {"two top folders", "f koru-0.3.0/bin/koru x 755\nf other/bin/koru x 755"},
        {"a file at the top", "f koru x 755"},
        {"a file named twice", "f koru-0.3.0/bin/koru x 755\nf koru-0.3.0/bin/koru y 755"},
        {"a file over a folder", "d koru-0.3.0/bin\nf koru-0.3.0/bin x 755"},
    };
    for (const Case& c : cases) {
        // dest is emptied for each case, so what one case extracted cannot affect the next.
        fs::remove_all(dest);
        fs::create_directories(dest);
        Status st = extract_release_tarball(tarball(c.spec), dest);
        EXPECT_FALSE(st) << c.what;
        // With the top folder stripped, koru-0.3.0/../koru-escape becomes ../koru-escape below
        // dest, which is dir/koru-escape; these checks show nothing was written there, at /tmp, or
        // as the link bin/etc, and symlink_status also catches a link whose target is missing.
        EXPECT_FALSE(fs::exists(dir / "koru-escape")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/koru-escape")) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "bin" / "etc"))) << c.what;
    }
}

// Three inputs must give a false Status: bytes that are not gzip at all, a valid package cut at
// half its length so the stream ends early, and a path with no file behind it.
TEST_F(TarExtract, RefusesWhatIsNotAGzippedTar) {
    write_file_bytes(dir / "junk.tar.gz", "not an archive at all");
    EXPECT_FALSE(extract_release_tarball(dir / "junk.tar.gz", dest));
    const fs::path good = tarball("f koru-0.3.0/bin/koru x 755");
    const std::string bytes = read_file_bytes(good);
    write_file_bytes(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(extract_release_tarball(dir / "cut.tar.gz", dest));
    EXPECT_FALSE(extract_release_tarball(dir / "missing.tar.gz", dest));
}

}  // namespace
}  // namespace koru::update
