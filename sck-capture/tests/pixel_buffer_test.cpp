#include "vistrel/sck_capture/pixel_buffer.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using namespace vistrel::sck_capture;

namespace {

// A buffer whose every property is set by the test; counts what the conversion does with it.
class FakeBuffer : public PixelBuffer {
 public:
  std::size_t w = 1, h = 1, bpr = 4, planes = 0;
  std::int32_t lock_rc = 0, unlock_rc = 0;
  bool base_null = false, fault_on_read = false;
  std::vector<std::uint8_t> bytes;
  mutable int locks = 0, unlocks = 0, base_reads = 0;

  std::size_t width() const override { return w; }
  std::size_t height() const override { return h; }
  std::size_t plane_count() const override { return planes; }
  std::uint32_t pixel_format() const override { return kPixelFormatBGRA; }
  std::int32_t lock_read_only() override {
    ++locks;
    return lock_rc;
  }
  std::int32_t unlock_read_only() override {
    ++unlocks;
    return unlock_rc;
  }
  std::size_t bytes_per_row() const override { return planes ? 0 : bpr; }
  const std::uint8_t* base_address() const override {
    ++base_reads;
    if (fault_on_read) throw std::runtime_error("freed");
    return planes || base_null ? nullptr : bytes.data();
  }
  std::size_t plane_bytes_per_row(std::size_t p) const override { return p == 0 ? bpr : 0; }
  const std::uint8_t* plane_base_address(std::size_t p) const override {
    ++base_reads;
    return p == 0 && !base_null ? bytes.data() : nullptr;
  }
  void fill(std::size_t size) {
    bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  }
};

}  // namespace

TEST(PixelBuffer, OneByOneReordersBgraToRgba) {
  FakeBuffer b;
  b.bytes = {10, 20, 30, 255};
  auto f = image_buf_to_rgba(b);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->data, (std::vector<std::uint8_t>{30, 20, 10, 255}));
  EXPECT_EQ(b.unlocks, 1);
}

TEST(PixelBuffer, Errors) {
  struct Case {
    const char* name;
    std::function<void(FakeBuffer&)> setup;
    std::string message;  // empty: success
    bool locks;           // the buffer was locked
    bool unlocked;        // ... and unlocked again
  };
  const std::vector<Case> cases = {
      {"height 0",
       [](FakeBuffer& b) {
         b.w = 1920;
         b.h = 0;
       },
       "Capture failed: Invalid image buffer dimensions: 1920x0", false, false},
      {"width 0", [](FakeBuffer& b) { b.w = 0; }, "Capture failed: Invalid image buffer dimensions: 0x1", false, false},
      {"width 16385",
       [](FakeBuffer& b) {
         b.w = 16385;
         b.bpr = 16385 * 4;
       },
       "Capture failed: Image buffer dimensions too large: 16385x1", false, false},
      {"height 16385", [](FakeBuffer& b) { b.h = 16385; }, "Capture failed: Image buffer dimensions too large: 1x16385",
       false, false},
      {"lock fails",
       [](FakeBuffer& b) {
         b.lock_rc = -6660;
         b.fill(4);
       },
       "Capture failed: Failed to lock pixel buffer: -6660", true, false},
      {"null base", [](FakeBuffer& b) { b.base_null = true; }, "Capture failed: Pixel buffer base address is null",
       true, true},
      {"zero stride",
       [](FakeBuffer& b) {
         b.bpr = 0;
         b.fill(4);
       },
       "Capture failed: Pixel buffer bytes_per_row is 0", true, true},
      {"short stride",
       [](FakeBuffer& b) {
         b.w = 100;
         b.h = 2;
         b.bpr = 396;
         b.fill(792);
       },
       "Capture failed: bytes_per_row (396) is less than width * 4 (400), buffer may be corrupt", true, true},
      {"fault while reading",
       [](FakeBuffer& b) {
         b.fault_on_read = true;
         b.fill(4);
       },
       "Capture failed: Panic in image_buf_to_rgba: pixel buffer may be corrupt or deallocated", true, false},
      {"failing unlock still converts",
       [](FakeBuffer& b) {
         b.unlock_rc = -1;
         b.fill(4);
       },
       "", true, true},
  };
  for (const auto& c : cases) {
    FakeBuffer b;
    b.fill(4);
    c.setup(b);
    auto f = image_buf_to_rgba(b);
    if (c.message.empty()) {
      EXPECT_THAT(f, IsOk()) << c.name;
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().message, c.message) << c.name;
      EXPECT_EQ(f.error().kind, CaptureKitError::Kind::Failed) << c.name;
    }
    EXPECT_EQ(b.locks > 0, c.locks) << c.name;
    EXPECT_EQ(b.unlocks > 0, c.unlocked) << c.name;
    if (!c.locks) {
      EXPECT_EQ(b.base_reads, 0) << c.name << ": read before the size checks";
    }
  }
}

TEST(PixelBuffer, StrideWithPaddingSkipsExtraBytes) {
  FakeBuffer b;
  b.w = 100;
  b.h = 3;
  b.bpr = 448;
  b.fill(448 * 3);
  auto f = image_buf_to_rgba(b);
  ASSERT_THAT(f, IsOk());
  ASSERT_EQ(f->data.size(), 100u * 3 * 4);
  // Every pixel is its source pixel reordered; the 48 bytes at each row's end are never copied.
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 100; ++c) {
      const std::size_t s = r * 448 + c * 4, d = (r * 100 + c) * 4;
      ASSERT_EQ(f->data[d], static_cast<std::uint8_t>(s + 2)) << r << "," << c;
      ASSERT_EQ(f->data[d + 1], static_cast<std::uint8_t>(s + 1));
      ASSERT_EQ(f->data[d + 2], static_cast<std::uint8_t>(s));
      ASSERT_EQ(f->data[d + 3], static_cast<std::uint8_t>(s + 3));
    }
  }
}

TEST(PixelBuffer, WidestAcceptedAndPlanarReadsPlaneZero) {
  FakeBuffer wide;
  wide.w = 16384;
  wide.bpr = 16384 * 4;
  wide.fill(16384 * 4);
  auto f = image_buf_to_rgba(wide);
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(f->width, 16384u);

  FakeBuffer planar;
  planar.planes = 2;
  planar.bytes = {1, 2, 3, 4};
  auto p = image_buf_to_rgba(planar);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->data, (std::vector<std::uint8_t>{3, 2, 1, 4}));
}
