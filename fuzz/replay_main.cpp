// Stand-in for libFuzzer's driver in builds without clang: runs LLVMFuzzerTestOneInput on
// every seed file, then on a fixed number of mutations of each (bit flips, byte edits,
// cuts, duplicated and spliced chunks), from a fixed random seed so a failure repeats.
//
//   <target> [-runs=N] [-seed=S] [-max_len=L] <file or folder>...
//
// A crash or sanitizer report ends the process as it would under libFuzzer; the input that
// failed is then written to ./crash-replay-<target>, so it can be replayed with the target.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present only in sanitizer builds.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Values that tend to hit size checks and sign errors.
constexpr std::uint8_t INTERESTING[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x10, 0x20, '\n', '\r', '-', '.', '9', 'e'};

Bytes mutate(const Bytes& base, const std::vector<Bytes>& seeds, std::mt19937_64& rng, std::size_t max_len) {
    Bytes out = base;
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 8) {
        case 0:  // flip one bit
            if (!out.empty()) out[pick(out.size())] ^= static_cast<char>(1u << (rng() % 8));
            break;
        case 1:  // an interesting byte
            if (!out.empty()) out[pick(out.size())] = static_cast<char>(INTERESTING[pick(sizeof INTERESTING)]);
            break;
        case 2:  // a random byte
            if (!out.empty()) out[pick(out.size())] = static_cast<char>(rng());
            break;
        case 3: {  // erase a range
            if (out.empty()) break;
            const std::size_t at = pick(out.size());
            out.erase(at, 1 + pick(std::min<std::size_t>(out.size() - at, 64)));
            break;
        }
        case 4:  // cut the tail
            out.resize(pick(out.size() + 1));
            break;
        case 5: {  // duplicate a chunk in place
            if (out.empty()) break;
            const std::size_t at = pick(out.size());
            const std::size_t len = 1 + pick(std::min<std::size_t>(out.size() - at, 128));
            out.insert(pick(out.size() + 1), out.substr(at, len));
            break;
        }
        case 6: {  // splice a chunk of another seed
            const Bytes& other = seeds[pick(seeds.size())];
            if (other.empty()) break;
            const std::size_t at = pick(other.size());
            const std::size_t len = 1 + pick(std::min<std::size_t>(other.size() - at, 256));
            out.insert(pick(out.size() + 1), other.substr(at, len));
            break;
        }
        default: {  // overwrite 4 bytes with a large or negative number
            if (out.size() < 4) break;
            const std::uint32_t values[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x00010000u, 0u};
            const std::uint32_t v = values[pick(5)];
            std::memcpy(out.data() + pick(out.size() - 3), &v, 4);
            break;
        }
        }
    }
    if (out.size() > max_len) out.resize(max_len);
    return out;
}

std::string crash_file;
const Bytes* current = nullptr;

// Runs from a sanitizer's death callback or a fatal signal: plain system calls only.
void save_current() {
    const Bytes* input = current;
    if (!input) return;
    current = nullptr;
    const int fd = ::open(crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < input->size()) {
        const ssize_t n = ::write(fd, input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    static const char note[] = "\nreplay driver: failing input written to crash-replay-*\n";
    (void)!::write(2, note, sizeof note - 1);
}

void on_signal(int sig) {
    save_current();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void run_one(const Bytes& input) {
    current = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    long runs = 200;
    unsigned long long seed = 1;
    std::size_t max_len = 1 << 16;
    bool verbose = false;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-runs=", 0) == 0) runs = std::atol(arg.c_str() + 6);
        else if (arg.rfind("-seed=", 0) == 0) seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
        else if (arg.rfind("-max_len=", 0) == 0) max_len = std::strtoull(arg.c_str() + 9, nullptr, 10);
        else if (arg == "-verbose=1") verbose = true;
        else if (!arg.empty() && arg[0] == '-') std::cerr << "ignored option " << arg << "\n";
        else inputs.emplace_back(arg);
    }
    crash_file = "crash-replay-" + fs::path(argv[0]).filename().string();
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);

    std::vector<fs::path> files;
    for (const auto& in : inputs) {
        if (fs::is_directory(in)) {
            for (const auto& entry : fs::directory_iterator(in))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.push_back(in);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::cerr << "no seed inputs\n";
        return 2;
    }
    std::vector<Bytes> seeds;
    for (const auto& f : files) seeds.push_back(read_bytes(f));

    long executed = 0;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (verbose) std::cerr << "seed " << files[i] << "\n";
        run_one(seeds[i]);
        ++executed;
    }
    std::mt19937_64 rng(seed);
    for (long r = 0; r < runs; ++r) {
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            const Bytes input = mutate(seeds[i], seeds, rng, max_len);
            if (verbose) std::cerr << "mutation " << r << " of " << files[i] << "\n";
            run_one(input);
            ++executed;
        }
    }
    std::cerr << "replayed " << seeds.size() << " seeds and " << executed - static_cast<long>(seeds.size())
              << " mutations without a fault\n";
    return 0;
}
