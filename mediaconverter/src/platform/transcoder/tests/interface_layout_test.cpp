// The slot of every operation is part of the binary contract with callers.
#include <gtest/gtest.h>

#include <cstring>

#include "zel_transcoder.h"

namespace {

// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the byte offset of
// its vtable entry.
template <class Method>
long slotOf(Method method) {
    // Such a pointer is two words, the function part and the adjustment to this. Another size
    // would mean a different ABI, where the arithmetic below has no meaning.
    static_assert(sizeof(Method) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &method, sizeof words);
    // With 8-byte pointers, slot 4 lies at byte offset 32 and is stored as 33, and (33 - 1) / 8
    // gives back 4.
    return static_cast<long>((words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

// Slots count from 0 in declaration order, so adding, removing or moving a virtual method ahead of
// one listed here shifts its number and breaks callers already built.
TEST(InterfaceLayout, SlotsAreWhereCallersLookForThem) {
    EXPECT_EQ(slotOf(&IZelTranscoderEngine::Dispose), 1);
    EXPECT_EQ(slotOf(&IZelTranscoderEngine::CreateTranscoder), 4);
    EXPECT_EQ(slotOf(&IZelTranscoder::Dispose), 1);
    EXPECT_EQ(slotOf(&IZelTranscoder::Configure), 3);
    EXPECT_EQ(slotOf(&IZelTranscoder::SetInputFormat), 5);
    EXPECT_EQ(slotOf(&IZelTranscoder::PushInput), 7);
    EXPECT_EQ(slotOf(&IZelTranscoder::RenderOutput), 8);
    EXPECT_EQ(slotOf(&IZelTranscoder::SetOption), 14);
    EXPECT_EQ(slotOf(&ostrel::IZelTranscoderSink::OnOutputData), 0);
    EXPECT_EQ(slotOf(&ostrel::IZelTranscoderSink::OnTranscoderEvent), 1);
}

TEST(InterfaceLayout, EngineHandsOutTranscoders) {
    IZelTranscoderEngine* engine = nullptr;
    ASSERT_EQ(ZelCreateTranscoderEngine(&engine), TRANSCODER_OK);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->HasHardwareEncoder(), 0);
    EXPECT_EQ(engine->IsFormatSupported(FORMAT_H264), 1);
    EXPECT_EQ(engine->IsFormatSupported(FORMAT_BLACK_FRAME), 1);
    EXPECT_EQ(engine->IsFormatSupported(0), 0);
    EXPECT_EQ(engine->IsFormatSupported(21), 0);
    IZelTranscoder* first = nullptr;
    IZelTranscoder* second = nullptr;
    ASSERT_EQ(engine->CreateTranscoder(&first), TRANSCODER_OK);
    ASSERT_EQ(engine->CreateTranscoder(&second), TRANSCODER_OK);
    EXPECT_NE(first, second);
    // Disposed before either transcoder is used, so the calls on first and second below depend on
    // nothing the engine owned.
    engine->Dispose();  // transcoders outlive their engine
    InputFrameDesc desc{1, 16, 16, 0, 0, 0};
    const uint8_t byte = 0;
    // The arguments are otherwise plausible; what is checked is that a transcoder refuses input
    // until Configure has succeeded.
    EXPECT_EQ(first->PushInput(0, &desc, &byte, 1, INPUT_RAW_PICTURE), TRANSCODER_ERROR_NOT_CONFIGURED);
    first->Dispose();
    second->Dispose();
    EXPECT_EQ(ZelCreateTranscoderEngine(nullptr), TRANSCODER_ERROR_INVALID_ARGUMENT);
}

}  // namespace
