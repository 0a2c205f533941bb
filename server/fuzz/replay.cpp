// Replays a fuzz target's corpus and a bounded number of derived inputs through
// its entry point, without libFuzzer: the regular build and CI run every target
// this way.
//
//   fuzz-replay-TARGET [--random N] [--seed S] DIR_OR_FILE...
//
// Derived inputs are corpus entries with bytes flipped, inserted, removed,
// repeated or spliced from another entry, plus plain random bytes; the same
// seed gives the same inputs. A failed check aborts with the input's origin
// printed first.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

std::string current; // what runs now, for the message of a failed check

void onAbort(int)
{
    static constexpr char what[] = "fuzz-replay: failing input: ";
    (void)!::write(2, what, sizeof what - 1);
    (void)!::write(2, current.data(), current.size());
    (void)!::write(2, "\n", 1);
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

void run(const std::string& input, const std::string& origin)
{
    current = origin;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& corpus)
{
    auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(rng() % n); };
    std::string s = corpus.empty() ? std::string() : corpus[pick(corpus.size())];
    static constexpr char interesting[] = "%+/=&?.\r\n-\"; \0\xff\xc3\xa9\xed\xa0\x80";
    const int steps = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 7) {
        case 0: // random bytes
            s.assign(pick(512), '\0');
            for (char& c : s)
                c = static_cast<char>(rng());
            break;
        case 1: // flip a byte
            if (!s.empty())
                s[pick(s.size())] ^= static_cast<char>(1 + rng() % 255);
            break;
        case 2: // insert a byte that matters to the parsers
            s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)),
                interesting[pick(sizeof interesting - 1)]);
            break;
        case 3: // remove a range
            if (!s.empty()) {
                const size_t at = pick(s.size());
                s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
            }
            break;
        case 4: // repeat a range
            if (!s.empty() && s.size() < 65536) {
                const size_t at = pick(s.size());
                const std::string piece = s.substr(at, 1 + pick(32));
                s.insert(at, piece);
            }
            break;
        case 5: // splice another entry in
            if (!corpus.empty()) {
                const std::string& other = corpus[pick(corpus.size())];
                s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
            }
            break;
        default: // overwrite a byte
            if (!s.empty())
                s[pick(s.size())] = static_cast<char>(rng());
            break;
        }
    }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGABRT, onAbort);
    long random = 0;
    unsigned long long seed = 1;
    std::vector<std::string> corpus;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--random" && i + 1 < argc) {
            random = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file())
                    files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                corpus.push_back(readFile(f));
                names.push_back(f.string());
            }
        } else if (std::filesystem::is_regular_file(arg)) {
            corpus.push_back(readFile(arg));
            names.push_back(arg);
        } else {
            std::fprintf(stderr, "usage: %s [--random N] [--seed S] DIR_OR_FILE...\n", argv[0]);
            return 2;
        }
    }
    for (size_t i = 0; i < corpus.size(); ++i)
        run(corpus[i], names[i]);
    std::mt19937_64 rng(seed);
    for (long i = 0; i < random; ++i)
        run(mutate(rng, corpus),
            "derived input " + std::to_string(i) + " of seed " + std::to_string(seed));
    std::printf("%zu corpus inputs and %ld derived inputs passed\n", corpus.size(), random);
    return 0;
}
