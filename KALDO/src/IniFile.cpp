// INI line rules, the written form, and the executable's folder.
#include "IniFile.h"

#include "Buffer.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"

#include <algorithm>

namespace KALDO {

namespace {

constexpr char DEFAULT_SECTION[] = "global";

// Space is the only blank. A text made only of spaces stays as it is.
void trimLeft(std::string& s)
{
    const auto first = s.find_first_not_of(' ');
    if (first != std::string::npos)
        s.erase(0, first);
}

void trimRight(std::string& s)
{
    const auto last = s.find_last_not_of(' ');
    if (last != std::string::npos)
        s.erase(last + 1);
}

void trim(std::string& s)
{
    trimLeft(s);
    trimRight(s);
}

bool hasControlByte(const std::string& s)
{
    // The byte is compared as unsigned, so UTF-8 bytes of 0x80 and up pass; TAB counts as a
    // control byte.
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Splits the file into its non-empty lines; false when a byte below 0x20
// other than CR, LF (and TAB with a continuation character) appears.
bool splitLines(const Buffer& file, char continuation, std::vector<std::string>& lines)
{
    const BufferView bytes = file.view();
    uint64_t at = 0;
    // A leading UTF-8 byte order mark is skipped. CR and LF each end a line, so CRLF yields an
    // empty line, which is dropped below.
    if (bytes.size >= 3 && bytes.data[0] == 0xEF && bytes.data[1] == 0xBB && bytes.data[2] == 0xBF)
        at = 3;
    bool ok = true;
    std::string line;
    for (; at < bytes.size; ++at) {
        const uint8_t b = bytes.data[at];
        if (b == '\r' || b == '\n') {
            if (!line.empty())
                lines.push_back(std::move(line));
            line.clear();
        } else if (b >= 0x20 || (b == '\t' && continuation != 0)) {
            line.push_back(static_cast<char>(b));
        } else {
            // Scanning goes on after a bad byte, but load discards every line once the result is
            // false.
            ok = false;
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return ok;
}

// Joins a continuation text onto the value with one c between them: with c ',' the pairs "a"+"b",
// "a,"+"b", "a"+",b" and "a,"+",b" all give "a,b". With c ' ' or an empty value the text is
// appended as it is.
void appendContinuation(std::string& value, const std::string& text, char c)
{
    if (text.empty())
        return;
    if (c == ' ' || value.empty()) {
        value += text;
        return;
    }
    const bool valueEnds = value.back() == c;
    const bool textBegins = text.front() == c;
    if (valueEnds && textBegins)
        value.append(text, 1, std::string::npos);
    else if (valueEnds || textBegins)
        value += text;
    else
        (value += c) += text;
}

}  // namespace

IniFile::IniFile() = default;
IniFile::~IniFile() = default;

bool IniFile::load(const std::string& pathUtf8, char continuation)
{
    Buffer file;
    if (!Platform::readRegularFile(pathUtf8, MAX_FILE_SIZE, file))
        return false;
    std::vector<std::string> lines;
    if (!splitLines(file, continuation, lines))
        return false;  // nothing of the file is taken over
    // parse merges into the existing sections, so keys from earlier loads stay and a repeated key
    // takes the later value.
    parse(lines, continuation);
    selectSection();
    return true;
}

void IniFile::parse(const std::vector<std::string>& lines, char continuation)
{
    std::string section;  // none: keys go to the default section
    IniEntry* lastEntry = nullptr;
    // Each line is copied so it can be trimmed in place. lastEntry is the entry the next
    // continuation line extends; a section header clears it.
    for (std::string line : lines) {
        trimLeft(line);
        if (line.empty() || line[0] == ';' || line[0] == '#' || line.compare(0, 2, "//") == 0)
            continue;
        if (line[0] == '[') {
            lastEntry = nullptr;
            trimRight(line);
            // A header without a closing ']' keeps the previous section. "[ net ]" gives "net",
            // and "[]" gives an empty name, which sends keys to the default section.
            if (line.size() >= 2 && line.back() == ']') {
                section = line.substr(1, line.size() - 2);
                trim(section);
            }
            continue;
        }
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            std::string key = line.substr(0, equals);
            trimRight(key);
            if (key.empty())
                continue;
            std::string value = line.substr(equals + 1);
            trim(value);
            // Sections are created only here, when a key arrives, so a header with no keys adds
            // nothing to the store.
            KeyMap& keys = sections_[section.empty() ? DEFAULT_SECTION : section];
            lastEntry = &keys[key];
            lastEntry->value = std::move(value);
            continue;
        }
        // A line without '=' is used only as a continuation, and only when continuation is enabled
        // and an entry precedes it.
        if (continuation != 0 && lastEntry != nullptr) {
            trim(line);
            appendContinuation(lastEntry->value, line, continuation);
        }
    }
}

void IniFile::selectSection()
{
    const auto found = sections_.find(currentSection_);
    selected_ = found != sections_.end() ? &found->second : nullptr;
}

std::string IniFile::get(const std::string& key) const
{
    if (selected_ == nullptr)
        return {};
    const auto found = selected_->find(key);
    return found != selected_->end() ? found->second.value : std::string();
}

bool IniFile::set(const std::string& key, const std::string& value)
{
    if (hasControlByte(key) || hasControlByte(value))
        return false;
    // The entry goes into currentSection_, created if absent. selected_ is not refreshed here, so
    // get() sees a newly created section only after the next successful load.
    sections_[currentSection_][key].value = value;
    return true;
}

bool IniFile::save(const std::string& pathUtf8) const
{
    std::string bytes;
    // Sections and keys come out in map order, with CRLF line ends and a blank line after each
    // section. Keys with an empty value are left out, but their section header is still written.
    for (const auto& [name, keys] : sections_) {
        bytes += '[';
        bytes += name;
        bytes += "]\r\n";
        for (const auto& [key, entry] : keys) {
            if (entry.value.empty())
                continue;
            bytes += key;
            bytes += '=';
            bytes += entry.value;
            bytes += "\r\n";
        }
        bytes += "\r\n";
    }
    return Platform::replaceFile(pathUtf8, bytes);
}

std::string directoryOf(const char* first, const char* last)
{
    const char* end = last;
    // Walks back to just past the last '/': for "cfg/app/a.ini" this returns "cfg/app/".
    while (end != first && *(end - 1) != '/')
        --end;
    return std::string(first, end);
}

bool stripFileName(std::string& path)
{
    // These checks ensure a '/' lies before the last byte, so the result is never empty.
    if (path.empty() || path.back() == '/' || path.find('/') == std::string::npos)
        return false;
    path = directoryOf(path.data(), path.data() + path.size());
    return true;
}

std::string executablePathUtf8()
{
    return Platform::executablePath();
}

std::string applicationDataFolderUtf8()
{
    return Platform::applicationDataFolder();
}

}  // namespace KALDO
