#ifndef COREKIT_CM_TEXT_FORMATOR_H
#define COREKIT_CM_TEXT_FORMATOR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Builds a line of text in a buffer the caller owns. Never writes past the buffer: text
// that does not fit is cut, and the buffer always stays zero-terminated.
// Integers are written in decimal, bools as 0 or 1, floating point as "%g" would with six
// significant digits, pointers as 0x followed by lower-case hex digits.
class CCmTextFormator {
public:
    CCmTextFormator(char* buffer, size_t size);

    CCmTextFormator& operator<<(const char* text);
    CCmTextFormator& operator<<(std::string_view text);
    CCmTextFormator& operator<<(const std::string& text) { return *this << std::string_view(text); }
    CCmTextFormator& operator<<(char c);
    CCmTextFormator& operator<<(bool value);
    CCmTextFormator& operator<<(signed char value) { return appendSigned(value); }
    CCmTextFormator& operator<<(unsigned char value) { return appendUnsigned(value); }
    CCmTextFormator& operator<<(short value) { return appendSigned(value); }
    CCmTextFormator& operator<<(unsigned short value) { return appendUnsigned(value); }
    CCmTextFormator& operator<<(int value) { return appendSigned(value); }
    CCmTextFormator& operator<<(unsigned int value) { return appendUnsigned(value); }
    CCmTextFormator& operator<<(long value) { return appendSigned(value); }
    CCmTextFormator& operator<<(unsigned long value) { return appendUnsigned(value); }
    CCmTextFormator& operator<<(long long value) { return appendSigned(value); }
    CCmTextFormator& operator<<(unsigned long long value) { return appendUnsigned(value); }
    CCmTextFormator& operator<<(double value);
    CCmTextFormator& operator<<(float value) { return *this << static_cast<double>(value); }
    CCmTextFormator& operator<<(const void* pointer);

    const char* c_str() const { return buffer_; }
    // Length of the text built so far.
    int tell() const { return static_cast<int>(pos_); }
    bool truncated() const { return truncated_; }

private:
    CCmTextFormator& appendSigned(long long value);
    CCmTextFormator& appendUnsigned(unsigned long long value);
    void append(const char* text, size_t length);

    char* buffer_;
    size_t capacity_;  // usable characters, one less than the buffer
    size_t pos_ = 0;
    bool truncated_ = false;
};

#endif
