#pragma once

// What every fuzz target shares: a check that stops the program with a message
// (a crash is what libFuzzer and the replay driver both report), and a small
// deterministic byte source for targets that split their input into pieces.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace vesk::fuzz {

// Takes bytes from the front of the input: the fuzzer steers choices with them.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size)
    {
    }
    uint8_t take()
    {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }
    std::string_view rest() const { return { reinterpret_cast<const char*>(data_), size_ }; }

private:
    const uint8_t* data_;
    size_t size_;
};

} // namespace vesk::fuzz
