/*
 * Checks the loader with a small library built for the tests, found through FAKE_ENGINE_BASE, and
 * then the answers of configModuleInfo. A DynLib record goes through a fixed order: init, open,
 * symbol lookups, close, done. Failed opens must leave it empty but usable for the next try.
 */
#include <gtest/gtest.h>

#include "config_common/dyn_lib.h"
#include "config_common/module_info.h"

#include <cstring>

TEST(settings_dynlib, OpensLooksUpAndCloses) {
  DynLib lib;
  ASSERT_EQ(dynLibInit(&lib), 1);
  ASSERT_EQ(dynLibOpen(&lib, FAKE_ENGINE_BASE, nullptr), 1);
  EXPECT_EQ(lib.loaded, 1);
  // With a null extension the loader adds ".so" itself; an extension passed in, as below, has no
  // dot.
  EXPECT_STREQ(lib.path, FAKE_ENGINE_BASE ".so");
  auto fn = reinterpret_cast<int (*)()>(dynLibSymbol(&lib, "fakeEngineAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  // A missing export gives none and the platform's code for a missing procedure.
  EXPECT_EQ(dynLibSymbol(&lib, "mpegOutVideoChkSettings"), nullptr);
  EXPECT_EQ(lib.last_error, kDynLibProcNotFound);
  // Reopening closes what the record held before.
  ASSERT_EQ(dynLibOpen(&lib, FAKE_ENGINE_BASE, "so"), 1);
  EXPECT_EQ(dynLibClose(&lib), 1);
  EXPECT_EQ(lib.loaded, 0);
  EXPECT_EQ(lib.handle, nullptr);
  dynLibDone(&lib);
}

TEST(settings_dynlib, MissingLibraryIsNotLoaded) {
  DynLib lib;
  dynLibInit(&lib);
  // One record serves all four names, so each failed open must leave it ready for the next.
  for (const char* base : {"mpeg2_video_encoder", "mpeg_video_writer", "media_import", "mpeg_reader"}) {
    EXPECT_EQ(dynLibOpen(&lib, base, nullptr), 0) << base;
    EXPECT_EQ(lib.loaded, 0);
    EXPECT_STREQ(lib.path, "");
    EXPECT_EQ(dynLibSymbol(&lib, "mpegOutVideoDefaults"), nullptr);
  }
  EXPECT_EQ(dynLibClose(&lib), 1);  // never loaded: nothing to do
  std::string longName(3000, 'a');
  EXPECT_EQ(dynLibOpen(&lib, longName.c_str(), nullptr), 0);
}

TEST(settings_moduleinfo, TypesAndTexts) {
  char buf[128];
  // Type 1 writes no terminating zero, so the string compare below relies on this zeroed buffer.
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(configModuleInfo("MPEG-1/2 Video Encoder Configuration Module", 1, buf), 0);
  EXPECT_STREQ(buf, "Veltrane MPEG-1/2 Video Encoder Configuration Module");
  int32_t v = -1;
  EXPECT_EQ(configModuleInfo("x", 2, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(configModuleInfo("x", 3, &v), 0);
  EXPECT_EQ(v, 2);
  memset(buf, 0xFF, sizeof buf);
  EXPECT_EQ(configModuleInfo("x", 4, buf), 0);
  EXPECT_EQ(std::string(buf, 10), "8.5.0.9062");
  EXPECT_EQ(static_cast<unsigned char>(buf[10]), 0xFF);  // no terminating zero
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(configModuleInfo("x", 5, buf), 0);
  EXPECT_STREQ(buf, "VXPLATFORM_IA32");
  // 0 and 6 lie just outside the known types 1 to 5.
  EXPECT_EQ(configModuleInfo("x", 6, buf), 1);
  EXPECT_EQ(configModuleInfo("x", 0, buf), 1);
  EXPECT_EQ(configModuleInfo("x", 1, nullptr), 1);
}
