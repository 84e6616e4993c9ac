// Describes what the readers deliver for every file named on the command
// line (folders are walked): one line per file, its path, the digest of its
// bytes and the description of delivered_digest.h, sorted by path. Run with
// two builds over the same files and compare the outputs; AUDIO_KERNELS=plain
// describes what the plain sample loops deliver.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delivered_digest.h"
#include "kernel_choice.h"

int main(int argc, char** argv)
{
    chooseKernelsFromEnvironment();
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
                if (e.is_regular_file()) files.push_back(e.path().string());
        } else {
            files.push_back(arg.string());
        }
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string line = file + "\t" + digesttest::Sha256::of(bytes).substr(0, 16) + "\t"
                                 + digesttest::describe(file) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return 0;
}
