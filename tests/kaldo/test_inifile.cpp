// INI store: line rules, byte-exact written form, refused files, the safe
// save, and the path helpers.
#include "IniFile.h"
#include "UnprivilegedUser.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using KALDO::IniFile;
namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

// Makes a fresh folder under the system temporary directory and removes it with all its contents
// when destroyed. mkdtemp replaces the XXXXXX in the pattern's own buffer, which is why data() is
// passed.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kaldo-ini-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void writeBytes(const std::string& path, const std::string& bytes)
{
    // Binary mode with truncation writes the bytes exactly, CR, LF and NUL included, over any
    // earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Listing the folder before and after a save shows whether a temporary file was left behind.
std::set<std::string> entriesOf(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// A file size limit for the process while it lives, standing in for a full
// disk: a write past it fails part way (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    // RLIM_INFINITY means no limit: the constructor returns with active_ false, and the destructor
    // then changes nothing.
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (bytes == RLIM_INFINITY)
            return;
        active_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        EXPECT_TRUE(active_);
        if (!active_)
            return;
        // The old handler is kept in previousHandler_ so the destructor can put it back after
        // restoring the saved limit.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~FileSizeLimit()
    {
        if (!active_)
            return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // Copies are deleted so that the saved limit and handler are restored exactly once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    bool active_ = false;
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

// "section|key=value" lines of the whole store, in store order.
std::string dump(const IniFile& ini)
{
    // Sections and keys come out in the order sections() iterates, which the expected strings show
    // sorted, e.g. "[a0]" before "[global]" before "[z1]".
    std::string out;
    for (const auto& [section, keys] : ini.sections()) {
        out += "[" + section + "]";
        for (const auto& [key, entry] : keys)
            out += " " + key + "=" + entry.value + ";";
    }
    return out;
}

class IniFileTest : public testing::Test {
protected:
    // Loads bytes from a file of their own.
    bool loadBytes(IniFile& ini, const std::string& bytes, char continuation = 0)
    {
        // Each call reads a new file, in1.inf, in2.inf and so on, numbered together with
        // saveBytes, so a later check can name in1.inf as a file that exists.
        const std::string path = dir.file("in" + std::to_string(++files) + ".inf");
        writeBytes(path, bytes);
        return ini.load(path, continuation);
    }

    std::string saveBytes(const IniFile& ini)
    {
        // A failed save counts as a test failure here; the bytes returned are then those of a
        // missing file, an empty string.
        const std::string path = dir.file("out" + std::to_string(++files) + ".inf");
        EXPECT_TRUE(ini.save(path));
        return readBytes(path);
    }

    TempDir dir;
    int files = 0;
};

struct LoadCase {
    const char* name;
    std::string file;
    std::string store;  // dump of the store after the load
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class IniLoadRules : public IniFileTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(IniLoadRules, StoreAfterLoad)
{
    IniFile ini;
    ASSERT_TRUE(loadBytes(ini, GetParam().file));
    EXPECT_EQ(dump(ini), GetParam().store);
}

// Lines before any header fall into "global", and the three-byte mark is skipped only at the very
// start. Key and value are trimmed of spaces and split at the first "=". ;, # and // start
// comments only at the start of a line, after any spaces. CR, LF and CR LF all end lines. A header
// without its closing bracket is ignored, "[]" means global, and "[  ]" keeps its spaces.
const LoadCase LOAD_CASES[] = {
    {"ByteOrderMarkSkipped", "\xEF\xBB\xBF[global]\r\nName=Kitchen\r\n", "[global] Name=Kitchen;"},
    {"BomPrefixIsContent", "\xEF\xBB=1", "[global] \xEF\xBB=1;"},
    {"BomOnlyAtStart", "a=1\n\xEF\xBB\xBF" "b=2\n", "[global] a=1; \xEF\xBB\xBF" "b=2;"},
    {"SpacesTrimmedInnerKept", "  a  =  1 2  \n", "[global] a=1 2;"},
    {"SplitAtFirstEquals", "a=b=c\n", "[global] a=b=c;"},
    {"EmptyKeyIgnored", "=x\n  =y\n", ""},
    {"NoEqualsIgnored", "just text\n", ""},
    {"Comments", ";a=1\n#b=2\n//c=3\n   ;d=4\n  //e=5\n", ""},
    {"SingleSlashIsKey", "/x=1\n", "[global] /x=1;"},
    {"NoEndOfLineComment", "k=v ;x\n", "[global] k=v ;x;"},
    {"SectionNameTrimmed", "[ sec ]  \nk=1\n", "[sec] k=1;"},
    {"UnclosedHeaderKeepsSection", "[a]\nx=1\n[sec\ny=2\n", "[a] x=1; y=2;"},
    {"EmptyBracketsMeanGlobal", "[a]\nx=1\n[]\ny=2\n", "[a] x=1;[global] y=2;"},
    {"SpaceOnlySectionName", "[  ]\nk=1\n", "[  ] k=1;"},
    {"AllSpaceValueKept", "k=   \n", "[global] k=   ;"},
    {"RepeatedKeyLastWins", "k=1\nk=2\n", "[global] k=2;"},
    {"RepeatedHeaderJoins", "[s]\na=1\n[t]\nb=2\n[s]\nc=3\n", "[s] a=1; c=3;[t] b=2;"},
    {"AnyLineEndMix", "a=1\r\rb=2\n\r\nc=3\r", "[global] a=1; b=2; c=3;"},
    {"LastLineWithoutEnd", "a=1", "[global] a=1;"},
    {"HighBytesAndDelLoad", "k=\x7F\x80\xFF\xC3\xA4\n", "[global] k=\x7F\x80\xFF\xC3\xA4;"},
    {"EmptyFile", "", ""},
    {"BracketLineNeverKey", "[a=b\nk=1\n", "[global] k=1;"},
    {"EmptyValue", "z=\n", "[global] z=;"},
    {"KeysOrderByUnsignedBytes", "\xC3\xA4=1\nZ=2\na=3\n", "[global] Z=2; a=3; \xC3\xA4=1;"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniLoadRules, testing::ValuesIn(LOAD_CASES),
                         [](const testing::TestParamInfo<LoadCase>& i) { return i.param.name; });

TEST_F(IniFileTest, GetReadsTheGlobalSectionOnly)
{
    IniFile ini;
    ASSERT_TRUE(loadBytes(ini, "\xEF\xBB\xBF[global]\r\nName=Kitchen\r\n[other]\r\nWorkDir=/x\r\n"));
    // get reads only the "global" section and matches keys by exact bytes, so WorkDir in [other]
    // and "name" in lower case both give empty strings.
    EXPECT_EQ(ini.get("Name"), "Kitchen");
    EXPECT_EQ(ini.get("WorkDir"), "");
    EXPECT_EQ(ini.get("name"), "");
}

TEST_F(IniFileTest, ForbiddenBytesLoadNothing)
{
    // Each byte below 0x20 except CR and LF, TAB and NUL included, placed inside a key line makes
    // the whole load fail. The keys before it in that file are not applied either, so Name stays
    // "Kept".
    for (int b = 0; b < 0x20; ++b) {
        if (b == '\r' || b == '\n')
            continue;
        IniFile ini;
        ASSERT_TRUE(loadBytes(ini, "Name=Kept\n"));
        const std::string before = dump(ini);
        EXPECT_FALSE(loadBytes(ini, "[global]\nName=New\nOther=1" + std::string(1, static_cast<char>(b)) + "x\n"))
            << "byte " << b;
        EXPECT_EQ(dump(ini), before) << "byte " << b;
        EXPECT_EQ(ini.get("Name"), "Kept") << "byte " << b;
    }
}

TEST_F(IniFileTest, LoadsAddToTheStoreAndSelectionSurvives)
{
    IniFile ini;
    ASSERT_TRUE(loadBytes(ini, "[global]\na=1\nb=2\n"));
    // A second load merges into the store: b is replaced by 3, c is added, a from the first load
    // stays, and new sections sort in beside global.
    ASSERT_TRUE(loadBytes(ini, "[z1]\nq=1\n[a0]\nq=2\n[global]\nb=3\nc=4\n"));
    EXPECT_EQ(dump(ini), "[a0] q=2;[global] a=1; b=3; c=4;[z1] q=1;");
    EXPECT_EQ(ini.get("a"), "1");
    EXPECT_EQ(ini.get("b"), "3");
    EXPECT_EQ(ini.get("c"), "4");
}

TEST_F(IniFileTest, SetIsSavedButNotReadBackWithoutGlobalAtLoad)
{
    IniFile fresh;
    // set succeeds on a store that never loaded a global section, and save writes the key, yet get
    // returns empty. These cases show get seeing a set value only after a load that brought a
    // global section.
    EXPECT_TRUE(fresh.set("WorkDir", "/home/u"));
    EXPECT_EQ(fresh.get("WorkDir"), "");
    EXPECT_EQ(saveBytes(fresh), "[global]\r\nWorkDir=/home/u\r\n\r\n");

    IniFile loaded;
    ASSERT_TRUE(loadBytes(loaded, "[other]\nk=1\n"));
    loaded.set("Loop", "enable");
    EXPECT_EQ(loaded.get("Loop"), "");

    IniFile withGlobal;
    ASSERT_TRUE(loadBytes(withGlobal, "Loop=disable\n"));
    withGlobal.set("Loop", "enable");
    EXPECT_EQ(withGlobal.get("Loop"), "enable");
}

TEST_F(IniFileTest, SetRefusesControlBytes)
{
    IniFile ini;
    ASSERT_TRUE(loadBytes(ini, "Folder=enable\n"));
    const std::string before = dump(ini);
    // After each refusal the store stays as it was. Any byte below 0x20 in key or value is
    // refused, while DEL and bytes from 0x80 up are accepted.
    EXPECT_FALSE(ini.set("WorkDir", "/music\n[global]\nFolder=disable"));
    EXPECT_FALSE(ini.set("WorkDir", "/music\r"));
    EXPECT_FALSE(ini.set("Work\nDir", "x"));
    EXPECT_FALSE(ini.set("WorkDir", "a\tb"));
    EXPECT_FALSE(ini.set("WorkDir", "a\x1F"));
    EXPECT_FALSE(ini.set("WorkDir", "a\0b"s));
    EXPECT_EQ(dump(ini), before);
    EXPECT_TRUE(ini.set("WorkDir", "/m\x7F\xC3\xA4 x"));
    EXPECT_EQ(ini.get("WorkDir"), "/m\x7F\xC3\xA4 x");
}

TEST_F(IniFileTest, WrittenFormByteExact)
{
    IniFile two;
    ASSERT_TRUE(loadBytes(two, "[b]\ny=2\nx=1\n[a]\nz=\n"));
    // Sections and keys are sorted. Each section is a header line, its key lines and an empty
    // line, all ended by CR LF. Section a holds only the empty z, whose line is left out. The
    // count is 5 + 2 bytes for [a] and 5 + 5 + 5 + 2 for [b], 24 in all.
    const std::string expected24 = "[a]\r\n\r\n[b]\r\nx=1\r\ny=2\r\n\r\n";
    ASSERT_EQ(expected24.size(), 24U);
    EXPECT_EQ(saveBytes(two), expected24);

    IniFile single;
    ASSERT_TRUE(loadBytes(single, "x=1"));
    EXPECT_EQ(saveBytes(single), "[global]\r\nx=1\r\n\r\n");

    IniFile spaces;
    ASSERT_TRUE(loadBytes(spaces, "k=   \n"));
    EXPECT_EQ(saveBytes(spaces), "[global]\r\nk=   \r\n\r\n");

    IniFile emptied;
    ASSERT_TRUE(loadBytes(emptied, "a=1\nb=2\n"));
    // Setting a key to the empty value drops its line from the saved file.
    emptied.set("a", "");
    EXPECT_EQ(saveBytes(emptied), "[global]\r\nb=2\r\n\r\n");

    IniFile bom;
    ASSERT_TRUE(loadBytes(bom, "\xEF\xBB\xBF[global]\r\nName=Kitchen\r\n"));
    EXPECT_EQ(saveBytes(bom), "[global]\r\nName=Kitchen\r\n\r\n");  // no mark written

    IniFile empty;
    // An empty store saves zero bytes, not a lone header.
    EXPECT_EQ(saveBytes(empty), "");

    // What is written reads back; a header without keys makes no section.
    IniFile again;
    ASSERT_TRUE(loadBytes(again, saveBytes(two)));
    EXPECT_EQ(dump(again), "[b] x=1; y=2;");
}

TEST_F(IniFileTest, RefusedFiles)
{
    IniFile ini;
    ASSERT_TRUE(loadBytes(ini, "Name=Kept\n"));
    const std::string before = dump(ini);

    EXPECT_FALSE(ini.load(dir.file("missing.inf")));
    EXPECT_FALSE(ini.load(dir.path().string()));  // a folder
    EXPECT_FALSE(ini.load("/dev/null"));          // a device
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ini.load(fifo));  // returns at once, no writer needed
    EXPECT_FALSE(ini.load(""));
    // in1.inf is the file the first loadBytes above created, so a path cut at the NUL would name a
    // file that loads.
    EXPECT_FALSE(ini.load(dir.file("in1.inf") + "\0.x"s));  // an embedded NUL is not a shorter path

    const std::string big = dir.file("big.inf");
    // "Name=Big\n" is 9 bytes, so this file is MAX_FILE_SIZE + 1 bytes and is refused, while the
    // one below is exactly MAX_FILE_SIZE and loads.
    writeBytes(big, "Name=Big\n" + std::string(IniFile::MAX_FILE_SIZE - 9 + 1, ' '));
    EXPECT_FALSE(ini.load(big));
    EXPECT_EQ(dump(ini), before);

    writeBytes(big, "Name=Big\n" + std::string(IniFile::MAX_FILE_SIZE - 9, ' '));
    EXPECT_TRUE(ini.load(big));
    EXPECT_EQ(ini.get("Name"), "Big");
}

TEST_F(IniFileTest, ContinuationLines)
{
    struct Case {
        const char* file;
        char c;
        const char* value;
    };
    // With a nonzero continuation byte, a following line without "=" extends the previous value.
    // The pieces are joined by that byte, which is not doubled when either side already carries it
    // and not added to an empty value. With ' ', "a" and "  b  " give "ab". With 0, the default,
    // such a line is ignored.
    const Case cases[] = {
        {"k=a\n  b  \n", ' ', "ab"},
        {"k=a\nb\n", ',', "a,b"},
        {"k=a,\nb\n", ',', "a,b"},
        {"k=a\n,b\n", ',', "a,b"},
        {"k=a,\n,b\n", ',', "a,b"},
        {"k=\nb\n", ',', "b"},
        {"k=a\nb\nc\n", '+', "a+b+c"},
        {"k=a\n;comment\nb\n", ',', "a,b"},
        {"k=a\n[x\nb\n", ',', "a"},  // a "[" line ends the continuation
        {"k=a\n\tb\n", ',', "a,\tb"},  // TAB is content when continuing
    };
    for (const Case& c : cases) {
        IniFile ini;
        ASSERT_TRUE(loadBytes(ini, c.file, c.c)) << c.file;
        EXPECT_EQ(ini.get("k"), c.value) << c.file;
    }
    IniFile none;
    ASSERT_TRUE(loadBytes(none, "k=a\nb\n"));
    EXPECT_EQ(none.get("k"), "a");
}

TEST_F(IniFileTest, SaveReplacesAtomically)
{
    const std::string path = dir.file("settings.inf");
    writeBytes(path, "[global]\r\nOld=1\r\n\r\n");
    // Mode 0640 is set first so the save can be shown to keep it on the replaced file.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    IniFile ini;
    ini.set("New", "2");
    ASSERT_TRUE(ini.save(path));
    EXPECT_EQ(readBytes(path), "[global]\r\nNew=2\r\n\r\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640U);  // the file keeps its mode
    EXPECT_EQ(entriesOf(dir.path()).size(), 1U) << "no temporary file is left";
}

TEST_F(IniFileTest, FailedSaveKeepsTheOldFile)
{
    const std::string path = dir.file("settings.inf");
    const std::string old = "[global]\r\nOld=1\r\n\r\n";
    writeBytes(path, old);

    IniFile ini;
    // A 4096-byte value cannot fit under the 100-byte limit below, so the write fails part way.
    ini.set("WorkDir", std::string(4096, 'w'));

    bool saved = true;
    {
        // The limit lives only in this block and is restored before the file is read back.
        const FileSizeLimit fullDisk(100);
        saved = ini.save(path);
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(readBytes(path), old);
    EXPECT_EQ(entriesOf(dir.path()).size(), 1U) << "the temporary file must be removed";

    // Other failing targets are a missing parent folder, a folder, an empty path and a FIFO. The
    // FIFO must still be a FIFO afterwards, not a regular file put in its place.
    EXPECT_FALSE(ini.save(dir.file("no-such-folder/settings.inf")));
    EXPECT_FALSE(ini.save(dir.path().string()));  // a folder is not replaced
    EXPECT_FALSE(ini.save(""));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ini.save(fifo));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(IniFileTest, ReadOnlyFileIsNotReplaced)
{
    // No write bit at all: read-only also for the superuser, whom the
    // permission check alone would let through.
    const std::string path = dir.file("settings.inf");
    const std::string old = "[global]\r\nOld=1\r\n\r\n";
    writeBytes(path, old);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    IniFile ini;
    ini.set("New", "2");
    EXPECT_FALSE(ini.save(path));
    EXPECT_EQ(readBytes(path), old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The refused save leaves the mode at 0444 as well as the bytes.
    EXPECT_EQ(st.st_mode & 0777, 0444U);
    EXPECT_EQ(entriesOf(dir.path()).size(), 1U) << "no temporary file is left";

    // Through a symbolic link the file it names is what counts.
    const std::string link = dir.file("link.inf");
    fs::create_symlink(path, link);
    EXPECT_FALSE(ini.save(link));
    EXPECT_EQ(readBytes(path), old);
}

TEST_F(IniFileTest, SaveThroughSymlinkWritesTheTarget)
{
    const std::string real = dir.file("real.inf");
    const std::string link = dir.file("link.inf");
    writeBytes(real, "a=1\n");
    fs::create_symlink(real, link);
    IniFile ini;
    ini.set("b", "2");
    // The link stays a link, and the bytes land in the file it points to.
    ASSERT_TRUE(ini.save(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readBytes(real), "[global]\r\nb=2\r\n\r\n");
}

// Saving as an ordinary user. A shared folder is root's, of mode 555: it
// takes no new file from the user, so the file in it can only be written in
// place; the user's own folder gets the file replaced through a new one.
struct SharedFolderCase {
    const char* name;
    bool sharedFolder;
    const char* old;     // the file before the save; nullptr: none
    // Permission bits the old file gets before the save and must still have after it, compared
    // with the setuid, setgid and sticky bits included.
    mode_t mode;
    bool userOwnsFile;   // else root's
    bool throughLink;    // saved through a symbolic link beside the file
    size_t valueSize;    // of the one key the store saves
    rlim_t sizeLimit;    // a file size limit, standing in for a full disk
    bool saved;          // else the file stays as it was
    bool sameFile;       // written in place, not a new file renamed over it
};
void PrintTo(const SharedFolderCase& c, std::ostream* os) { *os << c.name; }

class SaveAsUser : public IniFileTest, public testing::WithParamInterface<SharedFolderCase> {};

// RLIM_INFINITY makes FileSizeLimit change nothing.
constexpr rlim_t NO_LIMIT = RLIM_INFINITY;
const char SHORT_FILE[] = "Old=1\n";
// LONG_FILE is 2 + 300 + 1 + 6 = 309 bytes, against 19 for "[global]\r\nNew=v\r\n\r\n". An
// in-place save that did not cut the file would therefore leave old bytes after the new ones.
const std::string LONG_FILE = "; " + std::string(300, 'c') + "\nOld=1\n";

// Fields in order: shared folder, old file, its mode, user owns it, through a link, value size,
// size limit, then the expected saved and same-file results. In NoFileToWriteInPlace there is no
// old file, and nothing may be created in the shared folder.
const SharedFolderCase SHARED_FOLDER_CASES[] = {
    {"InPlaceInASharedFolder", true, SHORT_FILE, 0644, true, false, 40, NO_LIMIT, true, true},
    {"InPlaceCutToTheNewLength", true, LONG_FILE.c_str(), 0644, true, false, 1, NO_LIMIT, true, true},
    {"InPlaceFileAnyoneMayWrite", true, SHORT_FILE, 0666, false, false, 40, NO_LIMIT, true, true},
    {"InPlaceThroughASymbolicLink", true, SHORT_FILE, 0600, true, true, 40, NO_LIMIT, true, true},
    {"ReadOnlyFileRefused", true, SHORT_FILE, 0444, true, false, 40, NO_LIMIT, false, true},
    {"FileTheUserMayNotWriteRefused", true, SHORT_FILE, 0644, false, false, 40, NO_LIMIT, false, true},
    {"NoFileToWriteInPlace", true, nullptr, 0, false, false, 40, NO_LIMIT, false, false},
    {"FullDiskKeepsTheOldFile", true, SHORT_FILE, 0644, true, false, 4096, 100, false, true},
    {"OwnFolderReplacesTheFile", false, SHORT_FILE, 0640, true, false, 40, NO_LIMIT, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SaveAsUser, testing::ValuesIn(SHARED_FOLDER_CASES),
                         [](const testing::TestParamInfo<SharedFolderCase>& i) { return i.param.name; });

TEST_P(SaveAsUser, KeepsTheChoicesOrTheOldFile)
{
    const SharedFolderCase& c = GetParam();
    using unprivileged::GROUP;
    using unprivileged::USER;
    std::string why;
    // The test needs root to create files owned by root and by the user; runsAsRoot fills why when
    // it cannot.
    ASSERT_TRUE(unprivileged::runsAsRoot(why)) << why;
    // Mode 0755 lets the user pass through the temporary folder into config.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user may reach the folder
    const std::string folder = dir.file("config");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/settings.inf";
    if (c.old != nullptr) {
        writeBytes(path, c.old);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.userOwnsFile) {
            ASSERT_EQ(chown(path.c_str(), USER, GROUP), 0);
        }
    }
    const std::string savedAs = c.throughLink ? folder + "/link.inf" : path;
    if (c.throughLink)
        fs::create_symlink("settings.inf", savedAs);
    // A shared folder stays root's and becomes 0555, so the user can make no file in it; otherwise
    // the folder is handed to the user.
    ASSERT_EQ(c.sharedFolder ? chmod(folder.c_str(), 0555) : chown(folder.c_str(), USER, GROUP), 0);
    // The entry list is taken after all setup, so any temporary file the save leaves shows as a
    // difference.
    const std::set<std::string> before = entriesOf(folder);
    struct stat old {};
    // existed is false only when no old file was written, and old keeps its inode for the
    // same-file check.
    const bool existed = stat(path.c_str(), &old) == 0;

    const std::string value(c.valueSize, 'v');
    IniFile ini;
    ASSERT_TRUE(ini.set("New", value));
    bool saved = false;
    {
        const FileSizeLimit fullDisk(c.sizeLimit);
        // Declared after the limit, the user switch ends first when the block closes, and the
        // limit is restored after it; everything checked below runs as root again.
        const unprivileged::AsUser user;
        ASSERT_TRUE(user.ok()) << user.why();
        // Checks, as the user, that the shared folder really refuses new files, so writing in
        // place is the only way the save can succeed.
        ASSERT_TRUE(!c.sharedFolder || unprivileged::refusesNewFiles(folder, why)) << why;
        saved = ini.save(savedAs);
    }

    EXPECT_EQ(saved, c.saved);
    EXPECT_EQ(entriesOf(folder), before) << "no temporary file is left, and nothing else is made";
    if (!existed) {
        EXPECT_FALSE(fs::exists(path));
        return;
    }
    // On success the file holds exactly the saved form; on failure it holds its old bytes.
    EXPECT_EQ(readBytes(path), c.saved ? "[global]\r\nNew=" + value + "\r\n\r\n" : std::string(c.old));
    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    // An unchanged inode means the file was written in place; a rename over it would bring a new
    // inode.
    EXPECT_EQ(now.st_ino == old.st_ino, c.sameFile);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(now.st_uid, c.userOwnsFile ? USER : 0);
    EXPECT_EQ(fs::is_symlink(savedAs), c.throughLink);
    if (c.saved) {
        IniFile back;
        // Loading back as root confirms that the written file is a store holding the value.
        ASSERT_TRUE(back.load(path));
        EXPECT_EQ(back.get("New"), value);
    }
}

TEST(IniPaths, DirectoryOfAndStripFileName)
{
    struct Case {
        std::string path;
        bool stripped;
        std::string after;
    };
    // stripFileName cuts after the last '/' and returns true only when bytes followed it, so
    // "/app/" and a name without '/' stay as they are.
    const Case cases[] = {
        {"/app/prog", true, "/app/"},
        {"prog", false, "prog"},
        {"/app/", false, "/app/"},
        {"", false, ""},
        {"/prog", true, "/"},
        {"a/b/c", true, "a/b/"},
        {"C:\\app\\prog.exe", false, "C:\\app\\prog.exe"},  // a backslash is an ordinary byte
        {"/x\\y/z\\w", true, "/x\\y/"},
    };
    for (const Case& c : cases) {
        std::string p = c.path;
        EXPECT_EQ(KALDO::stripFileName(p), c.stripped) << c.path;
        EXPECT_EQ(p, c.after) << c.path;
        // Without a '/', rfind returns npos, and npos + 1 wraps to 0, giving an empty prefix; the
        // expectation below still names "" for that case explicitly.
        const std::string expectedDir = c.path.substr(0, c.path.rfind('/') + 1);
        EXPECT_EQ(KALDO::directoryOf(c.path.data(), c.path.data() + c.path.size()),
                  c.path.rfind('/') == std::string::npos ? "" : expectedDir)
            << c.path;
    }
}

TEST(IniPaths, ExecutablePathIsTheWholeResolvedPath)
{
    const std::string path = KALDO::executablePathUtf8();
    // On Linux /proc/self/exe links to the running program, and canonical resolves every link and
    // dot component, so the whole resolved path is expected.
    EXPECT_EQ(path, fs::canonical("/proc/self/exe").string());
    EXPECT_GT(path.size(), 32U) << "the test should exercise the growing buffer";
}

}  // namespace
