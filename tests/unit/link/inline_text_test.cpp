/*
 * Checks that InlineText<8> keeps its exact bytes through construction, copy, move, assignment
 * from a string and self-assignment. Every pair of samples below, at and above eight bytes,
 * including embedded NUL bytes, is tried. Equality is checked against literals, std::string and an
 * InlineText of another capacity.
 */
#include "link/inline_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vl::link {
namespace {

using Text = InlineText<8>;

// Either side of the inline capacity, so that every copy and move below crosses between the
// inline bytes and the heap in both directions.
const std::vector<std::string> SAMPLES = {"",
                                          "a",
                                          "1234567",
                                          "12345678",
                                          "123456789",
                                          std::string("\0ab\0cdefghi", 12),
                                          std::string(40, 'x')};

// Reads the text three ways, view(), size() and conversion to std::string, so a length lost at an
// embedded NUL in any one of them shows up.
void expect_holds(const Text& text, const std::string& want) {
    EXPECT_EQ(text.view(), want);
    EXPECT_EQ(text.size(), want.size());
    EXPECT_EQ(std::string(text), want);
}

TEST(InlineText, CopiesAndMovesKeepTheTextOnEitherSideOfTheCapacity) {
    for (const auto& before : SAMPLES) {
        for (const auto& after : SAMPLES) {
            SCOPED_TRACE("from \"" + before + "\" to \"" + after + "\"");
            const Text source(after);
            expect_holds(source, after);

            Text copied(source);
            expect_holds(copied, after);
            EXPECT_EQ(copied, source);

            // Starts from a different sample, so assignment must replace, grow or shrink contents
            // that are already there.
            Text assigned(before);
            assigned = source;
            expect_holds(assigned, after);

            Text moving(after);
            Text moved(std::move(moving));
            expect_holds(moved, after);
            expect_holds(moving, "");  // NOLINT(bugprone-use-after-move): left empty on purpose

            Text move_assigned(before);
            Text moving_again(after);
            move_assigned = std::move(moving_again);
            expect_holds(move_assigned, after);
            expect_holds(moving_again, "");  // NOLINT(bugprone-use-after-move)

            Text overwritten(before);
            overwritten = after;
            expect_holds(overwritten, after);
            // Holds exactly when before and after are the same sample, so == must compare the
            // bytes.
            EXPECT_EQ(overwritten == Text(before), before == after);
        }
    }
}

TEST(InlineText, SelfAssignmentKeepsTheText) {
    for (const auto& sample : SAMPLES) {
        Text text(sample);
        // The alias makes both assignments below self-assignments, first by copy and then by move
        // into the same object; the text must come through unchanged.
        auto& same = text;
        text = same;
        expect_holds(text, sample);
        text = std::move(same);
        expect_holds(text, sample);
    }
}

TEST(InlineText, ComparesWithOtherTexts) {
    const Text text("123456789");
    EXPECT_EQ(text, "123456789");
    EXPECT_EQ("123456789", text);
    EXPECT_EQ(text, std::string("123456789"));
    // A text of a different capacity compares by content alone, so capacity takes no part in
    // equality.
    EXPECT_EQ(text, InlineText<64>("123456789"));
    EXPECT_NE(text, "12345678");
    EXPECT_NE(text, Text("12345678"));
    EXPECT_NE(std::string("1234567890"), text);
}

}  // namespace
}  // namespace vl::link
