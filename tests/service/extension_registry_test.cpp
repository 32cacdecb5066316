// The catalogue of extension providers: registration, declarations,
// activation per track and the filter list the audio side asks for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/nodes/audio_filter_composite.h"
#include "extension_test_support.h"
#include "service/extension_control.h"
#include "service/extension_provider_registry.h"
#include "service_test_support.h"

namespace zorva::rtc {
namespace {

using testing::FakeProvider;

// Drives the provider registry with in-memory providers and checks return codes, catalogue entries
// and activation lists. Adding a provider catalogues its extensions under "provider%%extension"
// keys; enabling switches a key on for one track or for all; listing by track and type returns
// what is on. Declared versions and entry functions sit in a table outside the registry, and a
// version has to be declared before the provider is added to count. Entry functions take no
// arguments, so they find their provider and count their calls through file-level variables.
const std::vector<FakeProvider::Offer> kOffers = {
    {10000, "a_local_playback"}, {10001, "b_post"}, {1, "c_video"}, {10003, "d_pcm"}};

// The fake starts with no references and the returned pointer takes the first, which is why tests
// expect refs() to be 1 once the registry holds nothing. A log passed in is kept as a raw pointer
// and must outlive the provider.
zorva_refptr<FakeProvider> makeProvider(std::vector<FakeProvider::Offer> offers = kOffers,
                                        std::vector<std::string>* log = nullptr) {
  return zorva_refptr<FakeProvider>(new FakeProvider(std::move(offers), log));
}

// Keeps the listing order, so one comparison checks both which extensions are on and in what
// sequence.
std::vector<std::string> keysOf(const std::vector<ExtensionFilterEntry>& list) {
  std::vector<std::string> keys;
  for (const auto& e : list) keys.push_back(e.key);
  return keys;
}

class ExtensionRegistryTest : public testing::ExtensionFixture {};

TEST_F(ExtensionRegistryTest, ANameIsRegisteredOnce) {
  testing::ServiceLogCapture log;
  auto first = makeProvider();
  auto second = makeProvider();
  EXPECT_EQ(0, registry_.addProvider("p", first.get()));
  EXPECT_EQ(-19, registry_.addProvider("p", second.get()));
  EXPECT_EQ(1, log.count("ExtensionProviderRegistry::addProvider p already in use"));
  EXPECT_EQ(first.get(), registry_.getProvider("p").get());
  EXPECT_EQ(1, second->refs());  // nothing kept of the refused one

  EXPECT_EQ(-2, registry_.addProvider("", first.get()));
  EXPECT_EQ(-2, registry_.addProvider("q", nullptr));
  EXPECT_EQ(2, log.count("ExtensionProviderRegistry::addProvider: invalid parameters"));
  EXPECT_EQ(nullptr, registry_.getProvider("").get());
  EXPECT_EQ(1, log.count("ExtensionProviderRegistry::getProvider: invalid parameters"));
}

TEST_F(ExtensionRegistryTest, ExtensionsAreCataloguedWithIdsKeysAndFactories) {
  auto provider = makeProvider();
  ASSERT_EQ(0, registry_.addProvider("p", provider.get()));
  const char* key = registry_.getExtensionId("p", "b_post");
  ASSERT_NE(nullptr, key);
  EXPECT_STREQ("p%%b_post", key);
  EXPECT_EQ(nullptr, registry_.getExtensionId("p", "B_POST"));  // exact names
  EXPECT_EQ(nullptr, registry_.getExtensionId("x", "b_post"));

  const ExtensionInfo post = registry_.extensionInfoForTest("p%%b_post");
  EXPECT_EQ(10001, post.type);
  ASSERT_TRUE(post.audioFilterFactory);
  zorva_refptr<IAudioFilter> filter = post.audioFilterFactory();
  ASSERT_TRUE(filter);
  // The cast is valid because FakeProvider builds its filters as FakeFilter. The matching name
  // shows that the factory remembered which extension it was made for.
  EXPECT_EQ("b_post", static_cast<testing::FakeFilter*>(filter.get())->name);
  // A non-audio kind is catalogued without a factory.
  const ExtensionInfo video = registry_.extensionInfoForTest("p%%c_video");
  EXPECT_EQ(1, video.type);
  EXPECT_FALSE(video.audioFilterFactory);
  // Ids follow the order of the offers: c_video comes straight after b_post in the default list.
  EXPECT_EQ(post.id + 1, video.id);
  // Undeclared providers speak no versioned interface.
  EXPECT_TRUE(provider->versionQueries.empty());
}

TEST_F(ExtensionRegistryTest, ListedCountsAreBoundedAndBadEntriesSkipped) {
  testing::ServiceLogCapture log;
  std::vector<FakeProvider::Offer> many;
  // Static because an offer stores the bare pointer, so the text has to outlive the loop and the
  // provider's use of it.
  static char names[60][8];
  for (int i = 0; i < 60; ++i) {
    std::snprintf(names[i], sizeof(names[i]), "e%02d", i);
    many.push_back({10001, names[i]});
  }
  auto big = makeProvider(many);
  // The fake writes no more entries than the array it is given can hold, but then claims 70, so
  // the registry has to limit the count itself.
  big->reportedCount = 70;  // more than the array holds
  ASSERT_EQ(0, registry_.addProvider("big", big.get()));
  // Of e00 to e59 the first fifty are catalogued: e49 is the last one kept and e50 the first one
  // lost.
  EXPECT_NE(nullptr, registry_.getExtensionId("big", "e49"));
  EXPECT_EQ(nullptr, registry_.getExtensionId("big", "e50"));

  auto none = makeProvider();
  // The fake still fills in its four entries, so this shows that the reported count decides and
  // not the array's contents.
  none->reportedCount = 0;
  ASSERT_EQ(0, registry_.addProvider("none", none.get()));
  EXPECT_EQ(nullptr, registry_.getExtensionId("none", "b_post"));

  // The null name is skipped without ending the scan. Of the two "x" offers the one with type
  // 10001 is kept, and the one with 10002 causes the duplicate message.
  auto odd = makeProvider({{10001, nullptr}, {10001, "x"}, {10002, "x"}});
  ASSERT_EQ(0, registry_.addProvider("odd", odd.get()));
  EXPECT_EQ(10001, registry_.extensionInfoForTest("odd%%x").type);  // the first stays
  EXPECT_EQ(1, log.count("duplicate extension name detected odd%%x"));
}

TEST_F(ExtensionRegistryTest, DeclaredVersionsDecideCustomAndVersionedProviders) {
  // Major 999 selects the custom handling tested below. The other two differ in the patch number
  // alone, to show that per-extension version queries depend on the exact declared version.
  const ProviderVersion custom{999, 1, 2}, v2{2, 0, 0}, v201{2, 0, 1};
  declareProviderVersionOf("custom", &custom);
  declareProviderVersionOf("v2", &v2);
  declareProviderVersionOf("v201", &v201);

  auto c1 = makeProvider();
  auto c2 = makeProvider();
  EXPECT_EQ(0, registry_.addProvider("custom", c1.get()));
  EXPECT_EQ(0, registry_.addProvider("custom", c2.get()));  // replaces
  // Custom providers are kept apart from ordinary ones: getProvider does not see them, and a
  // second one under the same name is accepted where an ordinary name would give -19.
  EXPECT_EQ(nullptr, registry_.getProvider("custom").get());
  EXPECT_EQ(c2.get(), registry_.getCustomProvider("custom"));
  EXPECT_EQ(nullptr, registry_.getExtensionId("custom", "b_post"));  // not catalogued

  auto p2 = makeProvider();
  auto p201 = makeProvider();
  ASSERT_EQ(0, registry_.addProvider("v2", p2.get()));
  ASSERT_EQ(0, registry_.addProvider("v201", p201.get()));
  // With 2.0.0 declared, each of the four offers is asked for its version, in offer order. With
  // 2.0.1 none is asked.
  EXPECT_EQ(p2->versionQueries,
            (std::vector<std::string>{"a_local_playback", "b_post", "c_video", "d_pcm"}));
  EXPECT_TRUE(p201->versionQueries.empty());
  const ProviderVersion got = registry_.extensionInfoForTest("v2%%b_post").version;
  EXPECT_EQ(2u, got.major);
  EXPECT_EQ(5u, got.minor);
  // The fake uses its running query count as the patch number, and b_post was the second query,
  // hence 2.5.2.
  EXPECT_EQ(2u, got.patch);

  // A version declared after the addition changes nothing for the provider.
  const ProviderVersion late{999, 0, 0};
  declareProviderVersionOf("v201", &late);
  // Had the new 999 declaration been applied, this lookup would return null as it does for
  // "custom". The kind of a provider is settled when it is added.
  EXPECT_NE(nullptr, registry_.getProvider("v201").get());
}

TEST_F(ExtensionRegistryTest, ActivationsPerTrackListInOrderOfSwitchingOn) {
  auto provider = makeProvider({{10001, "a"}, {10001, "b"}, {10001, "c"}, {10002, "r"}});
  ASSERT_EQ(0, registry_.addProvider("p", provider.get()));
  ASSERT_EQ(0, registry_.enableExtension("p", "a", nullptr, true));
  ASSERT_EQ(0, registry_.enableExtension("p", "b", "t", false));
  // An empty track key means the same as null: on for all tracks. That is why "c" also shows up
  // for "other" below.
  ASSERT_EQ(0, registry_.enableExtension("p", "c", "", false));
  ASSERT_EQ(0, registry_.enableExtension("p", "a", "t", false));  // on for all tracks already
  ASSERT_EQ(0, registry_.enableExtension("p", "r", "t", false));  // another kind

  const auto forT = registry_.listExtensionsForTrack("t", 10001);
  // The two sources are merged by time of activation and not grouped: "a" (all tracks) came first,
  // "b" (track t) second, "c" (all tracks) third. The extra activation of "a" for "t" adds no
  // second entry.
  EXPECT_EQ(keysOf(forT), (std::vector<std::string>{"p%%a", "p%%b", "p%%c"}));
  EXPECT_TRUE(forT[0].autoEnable);  // the all-tracks activation wins
  EXPECT_LT(forT[0].order, forT[1].order);
  EXPECT_EQ(keysOf(registry_.listExtensionsForTrack("other", 10001)),
            (std::vector<std::string>{"p%%a", "p%%c"}));
  EXPECT_EQ(keysOf(registry_.listExtensionsForTrack("t", 10002)), std::vector<std::string>{"p%%r"});

  // Enabling again keeps the first activation.
  const int order = forT[0].order;
  ASSERT_EQ(0, registry_.enableExtension("p", "a", nullptr, false));
  const auto again = registry_.listExtensionsForTrack("", 10001);
  EXPECT_EQ(order, again[0].order);
  EXPECT_TRUE(again[0].autoEnable);

  // Disabling for one track leaves the other track keys alone.
  EXPECT_EQ(0, registry_.disableExtension("p", "a", "t"));
  EXPECT_EQ(keysOf(registry_.listExtensionsForTrack("t", 10001)),
            (std::vector<std::string>{"p%%a", "p%%b", "p%%c"}));
  // With both activations of "a" now removed, it disappears from the list of "t" as well.
  EXPECT_EQ(0, registry_.disableExtension("p", "a", nullptr));
  EXPECT_EQ(keysOf(registry_.listExtensionsForTrack("t", 10001)),
            (std::vector<std::string>{"p%%b", "p%%c"}));
}

TEST_F(ExtensionRegistryTest, UnknownExtensionsAndProvidersAreNotFound) {
  testing::ServiceLogCapture log;
  auto provider = makeProvider();
  ASSERT_EQ(0, registry_.addProvider("p", provider.get()));
  EXPECT_EQ(-3, registry_.enableExtension("p", "nope", nullptr, false));
  // Enabling and disabling word this message differently, though both return -3 and name the same
  // full key.
  EXPECT_EQ(1, log.count("ExtensionProviderRegistry::extension:p%%nope not exist"));
  EXPECT_EQ(-3, registry_.disableExtension("p", "nope", nullptr));
  EXPECT_EQ(1, log.count("p%%nope:ExtensionProviderRegistry::extension not exist"));
  EXPECT_EQ(-3, registry_.enableExtension("ghost", "b_post", nullptr, false));
  EXPECT_EQ(0, log.count("ghost"));  // an unknown provider without entry: no message
}

// The installed registry is what the audio graph's extension composites list:
// each extension once for a track key (default-key activations first), none
// switched on only for another key, and the auto-enable flag of the activation.
TEST_F(ExtensionRegistryTest, InstalledRegistryFeedsExtensionComposites) {
  auto provider = makeProvider({{10001, "a"}, {10001, "b"}, {10001, "c"}});
  ASSERT_EQ(0, registry_.addProvider("p", provider.get()));
  // "a" is on twice with opposite flags: true for all tracks, false for "t". The checks below
  // expect the flag from the all-tracks activation.
  ASSERT_EQ(0, registry_.enableExtension("p", "a", nullptr, true));
  ASSERT_EQ(0, registry_.enableExtension("p", "a", "t", false));
  ASSERT_EQ(0, registry_.enableExtension("p", "b", "t", false));
  ASSERT_EQ(0, registry_.enableExtension("p", "c", "other", true));
  zorva_refptr<audio::AudioFilterCompositeWithExtension> composite(
      new audio::AudioFilterCompositeWithExtension("remote_track", {10001}, "t"));
  // "a" and "b" count; "c" is on for "other" alone and must not appear for "t".
  ASSERT_EQ(2, composite->getAudioFilterCount());
  // Filters are found under the bare extension name and not under the "p%%a" key.
  EXPECT_STREQ("a", composite->getAudioFilterAt(0)->getName());
  EXPECT_STREQ("b", composite->getAudioFilterAt(1)->getName());
  EXPECT_TRUE(composite->getAudioFilter("a")->isEnabled());
  EXPECT_FALSE(composite->getAudioFilter("b")->isEnabled());
  // Without the registry nothing is listed.
  ExtensionProviderRegistry::install(nullptr);
  zorva_refptr<audio::AudioFilterCompositeWithExtension> none(
      new audio::AudioFilterCompositeWithExtension("remote_track", {10001}, "t"));
  EXPECT_EQ(0, none->getAudioFilterCount());
}

// The entries a declaration can carry; they reach the registry through the
// installed instance.
zorva_refptr<FakeProvider>* gEntryProvider = nullptr;
// Keeps its value between tests, so a test that checks it sets it to 0 first.
int gEntryCalls = 0;
// Dereferences gEntryProvider, so the test must point it at a live provider before anything
// triggers this entry. The name registered has to match the declared one, or the registry would
// not find the provider it asked for.
void registeringEntry() {
  ++gEntryCalls;
  ExtensionProviderRegistry::instance()->addProvider("lazy", gEntryProvider->get());
}
// Registers nothing, which stands for a library whose entry fails to supply its provider.
void idleEntry() { ++gEntryCalls; }
// Uses the control without a null check, so a test must create one before this entry can run.
void customEntry() {
  ++gEntryCalls;
  // Through the control, as a library does; re-enters the registry's lock.
  getZorvaExtensionControl()->registerProvider("lazycustom", gEntryProvider->get());
}

TEST_F(ExtensionRegistryTest, AnUnregisteredProviderIsCreatedThroughItsEntry) {
  auto provider = makeProvider();
  gEntryProvider = &provider;
  gEntryCalls = 0;
  declareProviderEntry("lazy", &idleEntry);
  declareProviderEntry("lazy", &registeringEntry);  // the later entry wins
  EXPECT_EQ(0, registry_.enableExtension("lazy", "b_post", nullptr, false));
  // One call in total shows that the replaced idle entry did not run as well, since both entries
  // raise the same counter.
  EXPECT_EQ(1, gEntryCalls);
  EXPECT_EQ(keysOf(registry_.listExtensionsForTrack("", 10001)),
            std::vector<std::string>{"lazy%%b_post"});

  // An entry that registers nothing: -3.
  declareProviderEntry("idle", &idleEntry);
  EXPECT_EQ(-3, registry_.enableExtension("idle", "b_post", nullptr, false));
  // Up from 1: the entry did run, so the -3 comes from finding no provider afterwards and not from
  // skipping the entry.
  EXPECT_EQ(2, gEntryCalls);
  EXPECT_EQ(nullptr, registry_.getCustomProvider("idle"));
  EXPECT_EQ(nullptr, registry_.getCustomProvider("never-declared"));
}

TEST_F(ExtensionRegistryTest, ACustomProviderIsMadeOnDemandUnderTheRegistryLock) {
  // Needed before the lookup, because customEntry registers through the process's control.
  auto control = ExtensionControlImpl::create();
  auto provider = makeProvider();
  gEntryProvider = &provider;
  gEntryCalls = 0;
  const ProviderVersion custom{999, 0, 0};
  declareProviderVersionOf("lazycustom", &custom);
  declareProviderEntry("lazycustom", &customEntry);
  // The lookup finds no provider, runs the entry and is called back by the registration on the
  // same thread. A lock that its owner could not take again would block here for good.
  EXPECT_EQ(provider.get(), registry_.getCustomProvider("lazycustom"));
  // Now the provider is registered, so the lookup returns it without the entry and the call count
  // stays at 1.
  EXPECT_EQ(provider.get(), registry_.getCustomProvider("lazycustom"));
  EXPECT_EQ(1, gEntryCalls);
  EXPECT_EQ(control.get(), provider->control);
}

TEST_F(ExtensionRegistryTest, ProvidersGetTheCurrentControlAndLoseItWhenCleared) {
  auto before = makeProvider();
  ASSERT_EQ(0, registry_.addProvider("before", before.get()));
  // Adding calls setExtensionControl even when no control exists, so a provider must accept null
  // as its first value.
  EXPECT_EQ(before->controlsSeen, std::vector<IExtensionControl*>{nullptr});

  auto control = ExtensionControlImpl::create();
  // Enabling hands the current control to a provider that is already registered; this is how one
  // added too early catches up.
  ASSERT_EQ(0, registry_.enableExtension("before", "b_post", nullptr, false));
  EXPECT_EQ(control.get(), before->control);

  registry_.clear();
  // The provider is told null before the registry drops its reference, so it is not left with a
  // pointer to a control that may go away.
  EXPECT_EQ(nullptr, before->control);
  EXPECT_EQ(1, before->refs());  // the registry let go of it
}

TEST_F(ExtensionRegistryTest, ClearForgetsProvidersButNotKeysOrDeclarations) {
  const ProviderVersion v{1, 2, 3};
  declareProviderVersionOf("p", &v);
  declareProviderVersionOf("declared-only", &v);
  auto provider = makeProvider();
  ASSERT_EQ(0, registry_.addProvider("p", provider.get()));
  ASSERT_EQ(0, registry_.enableExtension("p", "b_post", nullptr, false));
  // Held across clear() on purpose: the last check on it reads the text after the catalogue entry
  // behind it is gone.
  const char* oldKey = registry_.getExtensionId("p", "b_post");
  const int oldId = registry_.extensionInfoForTest("p%%b_post").id;

  registry_.clear();
  EXPECT_EQ(nullptr, registry_.getExtensionId("p", "b_post"));
  EXPECT_TRUE(registry_.listExtensionsForTrack("", 10001).empty());

  // The same object can be added again, since the test's own reference kept it alive through
  // clear().
  ASSERT_EQ(0, registry_.addProvider("p", provider.get()));
  EXPECT_GT(registry_.extensionInfoForTest("p%%b_post").id, oldId);  // a new id
  EXPECT_TRUE(registry_.listExtensionsForTrack("", 10001).empty());  // old activations gone
  EXPECT_STREQ("p%%b_post", oldKey);                                 // the old key text stays valid

  std::map<std::string, ProviderDeclaration> declarations;
  std::map<std::string, std::set<std::string>> byProvider;
  // The report covers declared names even without a provider, so "declared-only" appears with its
  // version and a null entry. Extension names come back without the provider prefix.
  registry_.collectExtensionReport(declarations, byProvider);
  ASSERT_EQ(1u, declarations.count("declared-only"));
  EXPECT_EQ(2u, declarations["declared-only"].version.minor);
  EXPECT_EQ(nullptr, declarations["declared-only"].entry);
  EXPECT_EQ(byProvider["p"],
            (std::set<std::string>{"a_local_playback", "b_post", "c_video", "d_pcm"}));
}

TEST_F(ExtensionRegistryTest, TheBuiltinProviderSwitchesItsAudioFiltersOn) {
  testing::ServiceLogCapture log;
  auto builtin = makeProvider({{10000, "noise_suppression_local_playback"},
                               {10000, "formant_local_playback"},
                               {10000, "local_voice_reverb_local_playback"},
                               {10001, "formant_post"},
                               {10001, "local_voice_reverb_post"},
                               {10002, "sound_position_remote_playback"},
                               {10003, "sound_position_pcm"},
                               {10003, "formant_pcm"},
                               {10006, "headphone_equalizer_remote_mixed_playback"},
                               {1, "beauty.builtin"},
                               {4, "file.builtin"}});
  // The not-found codes are added up: eight missing extensions at -3 each give -24. The offered
  // ones are still switched on, so a negative total does not mean that nothing was registered.
  EXPECT_EQ(-24, registry_.registerBuiltinProviders(builtin.get()));  // eight not offered
  EXPECT_EQ(1, log.count("zorva.builtin%%pitch_post not exist"));
  // No activation names the track "any", so these three must have been switched on for all tracks.
  EXPECT_EQ(keysOf(registry_.listExtensionsForTrack("any", 10000)),
            (std::vector<std::string>{"zorva.builtin%%noise_suppression_local_playback",
                                      "zorva.builtin%%formant_local_playback",
                                      "zorva.builtin%%local_voice_reverb_local_playback"}));
  EXPECT_EQ(keysOf(registry_.listExtensionsForTrack("", 10003)),
            (std::vector<std::string>{"zorva.builtin%%sound_position_pcm",
                                      "zorva.builtin%%formant_pcm"}));
  const auto mixed = registry_.listExtensionsForTrack("", 10006);
  ASSERT_EQ(1u, mixed.size());
  // Being listed and being enabled are separate: a composite would include this filter but leave
  // it off until it is enabled.
  EXPECT_FALSE(mixed[0].autoEnable);
  EXPECT_TRUE(registry_.listExtensionsForTrack("", 1).empty());  // not switched on
}

}  // namespace
}  // namespace zorva::rtc
