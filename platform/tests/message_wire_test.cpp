/*
 * Checks the message wire format: a request with extreme field values and a payload holding a NUL
 * comes back unchanged through encode and decode, a reply keeps its negative result, and wrong
 * headers, lengths past the limit, cut or padded bodies, unknown kinds, over-long names and short
 * replies are all refused.
 */
#include "platform/message_wire.h"

#include <gtest/gtest.h>

using namespace platform::messages;

TEST(MessageWire, RequestsSurviveTheRoundTrip) {
  wire::Request r;
  r.kind = wire::Kind::copy_data;
  r.target = 0x0000123400000042ull;
  r.wparam = ~0ull;
  r.lparam = -5;
  r.number = 1976;
  r.text = "Velmo.FileMessage";
  // A NUL inside the payload means it must travel by length, not up to a terminator.
  r.payload = std::string("a\0b", 3);
  auto frame = wire::encode(r);
  auto body = wire::body_length(frame);
  ASSERT_TRUE(body);
  // The whole frame is the fixed header plus exactly the body length the header announces.
  ASSERT_EQ(frame.size(), wire::header_size + *body);
  auto back = wire::decode_body(std::string_view(frame).substr(wire::header_size));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, r.kind);
  EXPECT_EQ(back->target, r.target);
  EXPECT_EQ(back->wparam, r.wparam);
  EXPECT_EQ(back->lparam, r.lparam);
  EXPECT_EQ(back->number, r.number);
  EXPECT_EQ(back->text, r.text);
  EXPECT_EQ(back->payload, r.payload);

  auto reply = wire::decode_reply(wire::encode(wire::Reply{wire::Status::answered, -77}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, -77);
}

TEST(MessageWire, MalformedFramesAreRejected) {
  wire::Request r;
  r.text = "Name";
  r.payload = "xyz";
  const auto frame = wire::encode(r);
  const auto body = frame.substr(wire::header_size);

  EXPECT_FALSE(wire::body_length("XXXX\1\0\0\0"));
  EXPECT_FALSE(wire::body_length(std::string("VMQ1\xff\xff\xff\xff", 8))) << "beyond the size limit";
  // Every proper prefix of the body is refused, so no field may be read past the end of what
  // arrived.
  for (std::size_t cut = 0; cut < body.size(); ++cut)
    EXPECT_FALSE(wire::decode_body(body.substr(0, cut))) << "cut at " << cut;
  EXPECT_FALSE(wire::decode_body(body + "!")) << "trailing bytes";
  auto bad_kind = body;
  // The first body byte is the kind, and 9 is not one of them.
  bad_kind[0] = 9;
  EXPECT_FALSE(wire::decode_body(bad_kind));

  r.text = std::string(256, 'n');
  // A 256-byte name is one past the limit, and encode reports that by returning an empty frame.
  EXPECT_TRUE(wire::encode(r).empty()) << "names are at most 255 bytes";
  EXPECT_FALSE(wire::decode_reply("VMR1"));
}
