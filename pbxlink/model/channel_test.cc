#include "pbxlink/model/channel.h"

#include <gtest/gtest.h>

namespace pbxlink {
namespace {

TEST(ChannelNames, Rules) {
  struct Case {
    const char* name;
    std::string_view channel;
    std::string_view extension;  // extractExtensionFromName
    std::string_view local_number;
    std::string_view provider_name;
    std::string_view sibling;
  };
  const Case kCases[] = {
      {"pjsip phone", "PJSIP/201-0000001a", "PJSIP/201", "", "201", "PJSIP/201-0000001a"},
      {"sip trunk", "SIP/trunk-00000001", "", "", "trunk", "SIP/trunk-00000001"},
      {"provider trunk", "PJSIP/PROVIDER-trunk1-00000005", "", "", "PROVIDER-trunk1",
       "PJSIP/PROVIDER-trunk1-00000005"},
      {"no unique suffix", "PJSIP/201", "", "", "", "PJSIP/201"},
      {"local first half", "Local/201@internal-00000012;1", "", "201", "201@internal",
       "Local/201@internal-00000012;2"},
      {"local second half", "Local/201@internal-00000012;2", "", "201", "201@internal",
       "Local/201@internal-00000012;1"},
      {"local third part", "Local/201@internal-00000012;3", "", "201", "201@internal",
       "Local/201@internal-00000012;1"},
      {"local named exten", "Local/s@internal-00000012;1", "", "", "s@internal",
       "Local/s@internal-00000012;2"},
      {"two semicolons", "Local/201@a-1;1;2", "", "201", "201@a", "Local/201@a-1;1;2"},
      {"dash before slash", "a-b/201", "", "", "", "a-b/201"},
      {"iax trunk", "IAX2/trunk-0001", "", "", "trunk", "IAX2/trunk-0001"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractExtensionFromName(c.channel), c.extension);
    EXPECT_EQ(extractLocalNumber(c.channel), c.local_number);
    EXPECT_EQ(extractProviderName(c.channel), c.provider_name);
    EXPECT_EQ(SiblingName(c.channel), c.sibling);
  }
}

TEST(NewChannel, Kinds) {
  struct Case {
    const char* name;
    std::string channel;
    bool local;
    bool provider;
    std::string_view extension;
  };
  const Case kCases[] = {
      {"phone", "PJSIP/201-0000001a", false, false, "PJSIP/201"},
      {"named provider", "SIP/PROVIDER-0000000a", false, true, ""},
      {"numeric provider name", "SIP/PROVIDER1234-0000000a", false, true, ""},
      {"non-numeric endpoint", "IAX2/trunk-0001", false, true, ""},
      {"local", "Local/201@internal-00000012;2", true, false, "@app"},
      {"too short for local", "Local", false, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ch = NewChannel(c.channel, "1712345678.1");
    EXPECT_EQ(ch->name, c.channel);
    EXPECT_EQ(ch->id, "1712345678.1");
    EXPECT_EQ(ch->local, c.local);
    EXPECT_EQ(ch->provider, c.provider);
    EXPECT_EQ(ch->extension, c.extension);
    EXPECT_EQ(ch->state, kChannelDown);
    EXPECT_FALSE(ch->created.IsZero());
  }
}

TEST(ShortNumber, KeepsLastTenCharacters) {
  EXPECT_EQ(ShortNumber("79001234567"), "9001234567");
  EXPECT_EQ(ShortNumber("+79001234567"), "9001234567");
  EXPECT_EQ(ShortNumber("9001234567"), "9001234567");
  EXPECT_EQ(ShortNumber("201"), "201");
  EXPECT_EQ(ShortNumber(""), "");
}

// Channels link to each other in cycles; the tests cut the links before they end.
struct Links {
  std::vector<std::shared_ptr<Channel>> all;
  std::shared_ptr<Channel> Make(std::string name, ChannelState state = kChannelUp) {
    auto ch = NewChannel(std::move(name), "");
    ch->state = state;
    all.push_back(ch);
    return ch;
  }
  ~Links() {
    for (auto& ch : all) ch->relations.clear();
  }
};

void Link(const std::shared_ptr<Channel>& from, const std::shared_ptr<Channel>& to) {
  from->relations[to->name] = to;
}

TEST(DeepRelation, FindsTheRealChannelBehindLocalChains) {
  Links l;
  auto one = l.Make("Local/202@internal-00000001;1");
  auto two = l.Make("Local/202@internal-00000001;2");
  auto phone = l.Make("PJSIP/202-00000003");
  Link(one, two);
  Link(two, phone);
  EXPECT_EQ(one->DeepRelation(), phone);
  EXPECT_EQ(two->DeepRelation(), phone);
  EXPECT_EQ(phone->DeepRelation(), phone);
}

TEST(DeepRelation, SkipsHungUpAndFakeNeighbours) {
  Links l;
  auto local = l.Make("Local/202@internal-00000001;1");
  auto gone = l.Make("PJSIP/203-00000004", kChannelHungUp);
  auto fake = l.Make("fake/555");
  fake->fake = true;
  Link(local, gone);
  Link(local, fake);
  // Only a hung-up phone and a fake: the walk ends at the hung-up phone's own answer.
  EXPECT_EQ(local->DeepRelation(), gone);
  auto alive = l.Make("PJSIP/204-00000005");
  Link(local, alive);
  EXPECT_EQ(local->DeepRelation(), alive);
}

TEST(DeepRelation, CycleOfLocalChannelsEnds) {
  Links l;
  auto a = l.Make("Local/1@x-1;1");
  auto b = l.Make("Local/1@x-1;2");
  auto c = l.Make("Local/2@x-2;1");
  Link(a, b);
  Link(b, c);
  Link(c, a);
  EXPECT_EQ(a->DeepRelation(), a);
  EXPECT_EQ(c->DeepRelation(), c);
}

}  // namespace
}  // namespace pbxlink
