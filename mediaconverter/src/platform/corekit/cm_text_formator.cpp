/*
 * Formats text, numbers and pointers into a buffer the caller supplies. The operators turn a value
 * into characters, using a small local array for numbers and pointers, and pass them with their
 * length to append. There the text is cut to the room left, pos_ moves on and the terminator is
 * rewritten, so the buffer reads as a C string between calls.
 */
#include "cm_text_formator.h"

#include <charconv>
#include <cstdio>
#include <cstring>

// One byte is held back for the terminator: a size of 1024 leaves 1023 characters.
CCmTextFormator::CCmTextFormator(char* buffer, size_t size) : buffer_(buffer), capacity_(size > 0 ? size - 1 : 0) {
    if (buffer_ && size > 0) buffer_[0] = '\0';
    if (!buffer_) capacity_ = 0;
}

void CCmTextFormator::append(const char* text, size_t length) {
    if (!buffer_) return;
    size_t room = capacity_ - pos_;
    // Overlong text is cut, not refused: with 3 characters of room, "enter" becomes "ent".
    if (length > room) {
        length = room;
        truncated_ = true;
    }
    std::memcpy(buffer_ + pos_, text, length);
    pos_ += length;
    buffer_[pos_] = '\0';
}

CCmTextFormator& CCmTextFormator::operator<<(const char* text) {
    if (!text) text = "(null)";
    append(text, std::strlen(text));
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(std::string_view text) {
    append(text.data(), text.size());
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(char c) {
    append(&c, 1);
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(bool value) {
    append(value ? "1" : "0", 1);
    return *this;
}

CCmTextFormator& CCmTextFormator::appendSigned(long long value) {
    // The longest 64-bit value takes 20 characters with its sign, so to_chars has room and its
    // error code goes unread.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    append(digits, static_cast<size_t>(result.ptr - digits));
    return *this;
}

CCmTextFormator& CCmTextFormator::appendUnsigned(unsigned long long value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    append(digits, static_cast<size_t>(result.ptr - digits));
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(double value) {
    char digits[64];
    int n = std::snprintf(digits, sizeof digits, "%g", value);
    // snprintf returns the length it wanted, which could exceed the array, so it is capped; a
    // negative result appends nothing.
    if (n > 0) append(digits, static_cast<size_t>(n) < sizeof digits ? static_cast<size_t>(n) : sizeof digits - 1);
    return *this;
}

CCmTextFormator& CCmTextFormator::operator<<(const void* pointer) {
    char digits[24] = {'0', 'x'};
    auto result = std::to_chars(digits + 2, digits + sizeof digits, reinterpret_cast<uintptr_t>(pointer), 16);
    append(digits, static_cast<size_t>(result.ptr - digits));
    return *this;
}
