// Store for small INI settings files (sections, key=value lines, comments)
// and the helpers that find the folder of the running executable. Paths are
// UTF-8 byte strings with "/" as the separator.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace KALDO {

struct IniEntry {
    std::string value;
};

class IniFile {
public:
    // Ordered by unsigned bytes, as std::string compares.
    using KeyMap = std::map<std::string, IniEntry>;
    using SectionMap = std::map<std::string, KeyMap>;

    // Files above this size are not settings files and are refused.
    static constexpr uint64_t MAX_FILE_SIZE = 1 << 20;

    IniFile();
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Adds the file's keys to the store, all or nothing. continuation 0 (what
    // every caller passes) means no continuation lines.
    bool load(const std::string& pathUtf8, char continuation = 0);
    // The value in the section selected by the last successful load, or "".
    std::string get(const std::string& key) const;
    // Stores key=value in the current section. A key or value holding a byte
    // below 0x20 would break the line structure: the store stays unchanged
    // and the result is false.
    bool set(const std::string& key, const std::string& value);
    // Writes the whole store; the old file survives any failure but an I/O
    // error half way through the in-place write that a folder refusing new
    // files calls for.
    bool save(const std::string& pathUtf8) const;

    const SectionMap& sections() const { return sections_; }
    const std::string& currentSection() const { return currentSection_; }

private:
    void parse(const std::vector<std::string>& lines, char continuation);
    void selectSection();

    SectionMap sections_;
    std::string currentSection_ = "global";
    // Map nodes are stable, so this stays valid while sections are added.
    KeyMap* selected_ = nullptr;
};

// Bytes up to and including the last "/" of [first, last); "" without one.
std::string directoryOf(const char* first, const char* last);
// Cuts path to its folder (keeping the "/"); false and path unchanged when
// it is empty, ends with "/" or holds no "/".
bool stripFileName(std::string& path);
// The running executable's path, or "" when it cannot be read.
std::string executablePathUtf8();
// The user's configuration folder, where per-user settings live, without a
// trailing "/"; "" when it is unknown.
std::string applicationDataFolderUtf8();

}  // namespace KALDO
