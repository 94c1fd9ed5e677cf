#pragma once
// Text that keeps up to N bytes inside the object. A device record's texts are read for every
// device of every poll; held inline they cost no allocation. Longer text (invalid bytes widened
// to U+FFFD, a long fetched name) is kept on the heap.
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace vl::link {

template <std::size_t N>
class InlineText {
  public:
    static constexpr std::size_t inline_capacity = N;

    // The inline bytes past size() are never read, so they are neither cleared nor copied.
    InlineText() = default;
    InlineText(const InlineText& other) { assign(other.view()); }
    InlineText(InlineText&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
        if (size_ <= N) std::memcpy(inline_.data(), other.inline_.data(), size_);
        other.clear();
    }
    InlineText& operator=(const InlineText& other) {
        return this == &other ? *this : assign(other.view());
    }
    InlineText& operator=(InlineText&& other) noexcept {
        if (this == &other) return *this;
        size_ = other.size_;
        heap_ = std::move(other.heap_);
        if (size_ <= N) std::memcpy(inline_.data(), other.inline_.data(), size_);
        other.clear();
        return *this;
    }
    ~InlineText() = default;

    InlineText(std::string_view text) { assign(text); }
    InlineText(const std::string& text) { assign(text); }
    InlineText(const char* text) { assign(text); }

    InlineText& operator=(std::string_view text) { return assign(text); }
    InlineText& operator=(const std::string& text) { return assign(text); }
    InlineText& operator=(const char* text) { return assign(text); }

    InlineText& assign(std::string_view text) {
        char* out = overwrite(text.size());
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        return *this;
    }

    // Makes the text `size` bytes long and returns where to write them, with room for at least
    // N bytes (those past `size` are not part of the text); the old bytes are gone.
    char* overwrite(std::size_t size) {
        size_ = size;
        if (size <= N) {
            heap_.clear();
            return inline_.data();
        }
        heap_.resize(size);
        return heap_.data();
    }

    std::string_view view() const {
        return size_ <= N ? std::string_view(inline_.data(), size_) : std::string_view(heap_);
    }
    operator std::string_view() const { return view(); }
    explicit operator std::string() const { return std::string(view()); }

    std::size_t size() const { return size_; }

    friend bool operator==(const InlineText& a, const InlineText& b) {
        return a.view() == b.view();
    }
    // A template, so that a std::string or a literal matches it better than a conversion to
    // InlineText.
    template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view>
    friend bool operator==(const InlineText& a, const Text& b) {
        return a.view() == std::string_view(b);
    }

  private:
    void clear() noexcept {
        size_ = 0;
        heap_.clear();
    }

    std::size_t size_ = 0;
    std::array<char, N> inline_;  // only the first size_ bytes are set
    std::string heap_;
};

}  // namespace vl::link
