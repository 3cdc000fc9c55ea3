#include "games/shared_memory/game_views.h"

#include <gtest/gtest.h>

#include "fixtures/shm_games.h"
#include "games/shared_memory/ams2_page.h"

namespace korvat::games::shared_memory {
namespace {

using testing::IrsdkHeaderWriter;
using testing::KunosPagesWriter;
using testing::MappingNamespace;
using testing::ShmObject;
using testing::ShmPrefix;

TEST(GameViews, Ams2AndR3eOpenTheirOwnNamesWithTheirSizes) {
  ShmPrefix prefix;
  EXPECT_EQ(open_ams2_shared_memory().error().what(),
            "Failed to connect to shared memory.  Game is not running?");
  if (testing::local_and_bare_names_differ()) {
    // Bare names only: these two have no "Local\" fallback.
    ShmObject local("Local\\$pcars2$", ams2_page::SIZE);
    EXPECT_FALSE(open_ams2_shared_memory().ok());
  }
  ShmObject ams2("$pcars2$", ams2_page::SIZE);
  ShmObject r3e("$R3E", 2016);
  EXPECT_TRUE(open_ams2_shared_memory().ok());
  EXPECT_TRUE(open_r3e_shared_memory().ok());
}

TEST(GameViews, ShortAms2PageIsRefused) {
  ShmPrefix prefix;
  // 16 KiB of a 20,700-byte page: short on any system whose pages are 4 KiB.
  if (testing::system_page_size() != 4096) GTEST_SKIP() << "needs 4 KiB pages";
  // The size in the message is the object's size rounded up to whole pages. 16384 is four 4 KiB
  // pages, so it shows unchanged, and it is less than 20700.
  ShmObject ams2("$pcars2$", 16'384);
  auto view = open_ams2_shared_memory();
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().what(), "Shared Memory (16384 bytes) less than expoected (20700 bytes)");
}

TEST(GameViews, KunosViewsNeedAllThreePages) {
  ShmPrefix prefix;
  // The pages come from mixed namespaces: physics and static under Local\, graphics bare. While
  // the static page is missing, opening fails with the same not-running message as an absent game.
  ShmObject physics("Local\\acpmf_physics", 296);
  ShmObject graphics("acpmf_graphics", 284);
  auto views = open_kunos_views();
  ASSERT_FALSE(views.ok());
  EXPECT_EQ(views.error().what(), "Failed to connect to shared memory.  Game is not running?");
  ShmObject statics("Local\\acpmf_static", 692);
  EXPECT_TRUE(open_kunos_views().ok());
}

TEST(GameViews, AceViewsOpenTheEvoPages) {
  ShmPrefix prefix;
  EXPECT_FALSE(open_ace_views().ok());
  // The EVO pages are bare-named and are not the acpmf_ pages, so the older Kunos views still find
  // nothing.
  auto pages = KunosPagesWriter::assetto_corsa_evo(MappingNamespace::Bare);
  EXPECT_TRUE(open_ace_views().ok());
  EXPECT_FALSE(open_kunos_views().ok());  // not the acpmf_ pages
}

// One classification case: the graphics status, the car model written to the page, whether the
// static page is given its Competizione form, and the expected game.
struct ClassifyCase {
  const char* name;
  std::int32_t status;
  std::u16string car_model;
  bool competizione_static;
  KunosGame expected;
};

TEST(GameViews, TellsAssettoCorsaAndCompetizioneApart) {
  // Status 0 or an empty car model give None whatever the static page holds. Only when both are
  // set does the static page choose the game.
  const ClassifyCase cases[] = {
      {"assetto corsa", 2, u"ks_ferrari", false, KunosGame::AssettoCorsa},
      {"competizione", 2, u"ferrari_488_gt3", true, KunosGame::Competizione},
      {"menus", 0, u"ks_ferrari", false, KunosGame::None},
      {"menus of competizione", 0, u"ferrari_488_gt3", true, KunosGame::None},
      {"no car", 2, u"", false, KunosGame::None},
      {"no car in competizione", 2, u"", true, KunosGame::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShmPrefix prefix;
    auto pages = KunosPagesWriter::assetto_corsa();
    pages.set_status(c.status);
    pages.set_car_model(c.car_model);
    if (c.competizione_static) {
      pages.make_competizione_static();
    } else {
      pages.make_assetto_corsa_static();
    }
    EXPECT_EQ(classify_kunos_pages(pages.graphics().bytes(), pages.static_page().bytes()),
              c.expected);
    // Each open call succeeds only when the classification picks its own game, so the two can
    // never both open the same pages.
    EXPECT_EQ(open_ac_views().has_value(), c.expected == KunosGame::AssettoCorsa);
    EXPECT_EQ(open_acc_views().has_value(), c.expected == KunosGame::Competizione);
  }
}

// The cases put the line between tyre units 31 and 32, and both ' ' and 'D' count. A spline length
// of 5000 makes it Assetto Corsa. -0.0f compares equal to zero, so it still counts as zero.
TEST(GameViews, CompetizioneLikeNeedsBothTyreNameAndZeroSpline) {
  ShmPrefix prefix;
  auto pages = KunosPagesWriter::assetto_corsa();
  pages.set_status(2);
  pages.set_car_model(u"car");
  const struct {
    std::uint16_t tyre_unit;
    float spline;
    KunosGame expected;
  } cases[] = {
      {u'D', 0.0f, KunosGame::Competizione},  {u' ', 0.0f, KunosGame::Competizione},
      {31, 0.0f, KunosGame::AssettoCorsa},    {0, 0.0f, KunosGame::AssettoCorsa},
      {u'D', 5000.0f, KunosGame::AssettoCorsa}, {u'D', -0.0f, KunosGame::Competizione},
  };
  for (const auto& c : cases) {
    // Only these two static fields change each round. Status 2 and car model "car" stay set, so
    // each result depends only on them.
    pages.static_page().write(kunos_pages::static_dry_tyre_name_first_unit, c.tyre_unit);
    pages.static_page().write(kunos_pages::static_track_spline_length, c.spline);
    EXPECT_EQ(classify_kunos_pages(pages.graphics().bytes(), pages.static_page().bytes()),
              c.expected)
        << c.tyre_unit << " " << c.spline;
  }
}

TEST(GameViews, AccViewsAddLargerViewsOfTheSameMappings) {
  ShmPrefix prefix;
  const std::size_t need = kunos_pages::ACC_GRAPHICS_SIZE;
  auto pages = KunosPagesWriter::assetto_corsa();
  pages.set_status(2);
  pages.set_car_model(u"ferrari_488_gt3");
  pages.make_competizione_static();
  auto views = open_acc_views();
  ASSERT_TRUE(views.has_value());
  // Both views map the same graphics object, so one byte reads the same through each. The ACC view
  // only covers more of it.
  EXPECT_EQ(views->acc_graphics.bytes().data()[4], views->kunos.graphics.bytes().data()[4]);
  EXPECT_GE(views->acc_graphics.size(), need);
  EXPECT_GE(views->acc_physics.size(), kunos_pages::ACC_PHYSICS_SIZE);
}

TEST(GameViews, ProbeIracingReadsStatusAndLatestTick) {
  ShmPrefix prefix;
  // With no header object, the result is not connected and tick 0.
  EXPECT_EQ(probe_iracing(), (IracingProbe{false, 0}));
  if (testing::local_and_bare_names_differ()) {
    // A 112-byte header under the bare name with status 1 is ignored.
    IrsdkHeaderWriter bare(112, MappingNamespace::Bare);
    bare.set_status(1);
    EXPECT_EQ(probe_iracing(), (IracingProbe{false, 0}));  // only the Local\ name counts
  }
  IrsdkHeaderWriter header;
  // The four ticks differ in order and sign. With status 1 the result carries 900, the largest of
  // them, not the last one. After tick 3 is raised to 901, it carries 901.
  header.set_tick_count(0, 5);
  header.set_tick_count(1, 900);
  header.set_tick_count(2, -3);
  header.set_tick_count(3, 77);
  EXPECT_EQ(probe_iracing(), (IracingProbe{false, 0}));
  // Statuses 1 and 3 count as connected, and 0 and 2 do not. Whenever the game is not connected,
  // the tick is reported as 0.
  header.set_status(1);
  EXPECT_EQ(probe_iracing(), (IracingProbe{true, 900}));
  header.set_status(3);
  header.set_tick_count(3, 901);
  EXPECT_EQ(probe_iracing(), (IracingProbe{true, 901}));
  header.set_status(2);
  EXPECT_EQ(probe_iracing(), (IracingProbe{false, 0}));
}

TEST(GameViews, ProbeIracingOfAnEmptyHeaderIsNotConnected) {
  ShmPrefix prefix;
  // The header object exists but has size 0, and it still reads as not connected.
  IrsdkHeaderWriter header(0);
  EXPECT_EQ(probe_iracing(), (IracingProbe{false, 0}));
}

}  // namespace
}  // namespace korvat::games::shared_memory
