// The Blu-ray engine through its class identifier: titles (.mpv video with its .wav sound) authored
// as BDMV that libbluray reads as one playlist of their clips, written as an image and onto a burner
// mapped onto a file; refused targets and titles; abort; the menu interface and its preview.
#include <gtest/gtest.h>
#include <libbluray/bluray.h>
#include <libbluray/keys.h>
#include <libbluray/overlay.h>
#include <udfread/udfread.h>

#include <QColor>
#include <QImage>

#include <com/factory.h>
#include <disc_engines/disc_engines.h>
#include <suite_test/files.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>

#include "engine_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class Bstr {
 public:
  explicit Bstr(const std::string& s) : b_(SysAllocString(U16(s).c_str())) {}
  ~Bstr() { SysFreeString(b_); }
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A title as the Blu-ray profile stages it: "NAME.mpv" (MPEG-2, 1920x1080) and "NAME.wav" (48 kHz
// stereo), made once per process.
std::string Title(const std::string& name, double seconds, bool sound = true) {
  static const std::string dir = suite_test::make_temp_dir("brtitles");
  const std::string base = dir + "/" + name;
  if (!Exists(base + ".mpv")) {
    suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25 -t " +
                            std::to_string(seconds) + " -c:v mpeg2video -b:v 2M -g 12 -bf 2 -f mpeg2video '" +
                            base + ".mpv'");
    if (sound)
      suite_test::run_command("ffmpeg -v error -y -f lavfi -i sine=r=48000 -ac 2 -t " +
                              std::to_string(seconds) + " -c:a pcm_s16le '" + base + ".wav'");
  }
  return base + ".mpv";
}

// A disc image as the UDF reader under libbluray sees it: the volume's name, then every path,
// one a line ("/BDMV/", "/BDMV/index.bdmv").
std::string UdfTree(const std::string& image) {
  udfread* udf = udfread_init();
  if (!udf || udfread_open(udf, image.c_str()) < 0) {
    if (udf) udfread_close(udf);
    return "not a UDF image";
  }
  std::string out = std::string("volume ") + udfread_get_volume_id(udf) + "\n";
  std::vector<std::string> folders = {"/"};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    UDFDIR* dir = udfread_opendir(udf, folder.c_str());
    if (!dir) continue;
    udfread_dirent e;
    while (udfread_readdir(dir, &e)) {
      const std::string name = e.d_name;
      if (name == "." || name == "..") continue;
      out += folder + name + (e.d_type == UDF_DT_DIR ? "/" : "") + "\n";
      if (e.d_type == UDF_DT_DIR) folders.push_back(folder + name + "/");
    }
    udfread_closedir(dir);
  }
  udfread_close(udf);
  return out;
}

// The disc as libbluray reads it: bd_info's verdict, then the playlist 00000's clips with their
// lengths in seconds.
struct Listing {
  std::string text;
  std::vector<std::string> clips;
  std::vector<double> seconds;
};

Listing BdInfo(const std::string& root) {
  Listing l;
  suite_test::run_command("bd_info '" + root + "' 2>&1", &l.text);
  if (l.text.find("BluRay detected     : yes") == std::string::npos) return l;
  BLURAY* bd = bd_open(root.c_str(), nullptr);
  if (!bd) return l;
  const uint32_t titles = bd_get_titles(bd, TITLES_ALL, 0);
  for (uint32_t t = 0; t < titles; ++t) {
    BLURAY_TITLE_INFO* info = bd_get_title_info(bd, t, 0);
    if (info && info->playlist == 0)
      for (uint32_t c = 0; c < info->clip_count; ++c) {
        l.clips.push_back(info->clips[c].clip_id);
        l.seconds.push_back(static_cast<double>(info->clips[c].out_time - info->clips[c].in_time) / 90000.0);
      }
    if (info) bd_free_title_info(info);
  }
  bd_close(bd);
  return l;
}

// The title menu as libbluray plays it: the interactive graphics drawn on the menu plane (each
// button's place and how many of its pixels show, and in which colour) and the titles and
// playlists it reports.
struct MenuPlay {
  struct Draw {
    int x, y, w, h;
    int shown = 0;  // opaque pixels
    int cr = 0;     // the red difference of the last opaque colour
  };
  std::vector<Draw> draws;  // since the last Take
  int flushes = 0;
  std::vector<uint32_t> titles, playlists;

  static void Overlay(void* handle, const BD_OVERLAY* ov) {
    auto* self = static_cast<MenuPlay*>(handle);
    if (!ov || ov->plane != BD_OVERLAY_IG) return;
    if (ov->cmd == BD_OVERLAY_FLUSH) ++self->flushes;
    if (ov->cmd != BD_OVERLAY_DRAW || !ov->img || !ov->palette) return;
    Draw d{ov->x, ov->y, ov->w, ov->h};
    int pixels = 0;
    for (const BD_PG_RLE_ELEM* e = ov->img; pixels < ov->w * ov->h; ++e) {
      pixels += e->len;
      if (ov->palette[e->color].T > 0) {
        d.shown += e->len;
        d.cr = ov->palette[e->color].Cr;
      }
    }
    self->draws.push_back(d);
  }
  // Reads the playing clip for a while, collecting events.
  void Pump(BLURAY* bd, int blocks) {
    std::vector<unsigned char> buf(6144);
    for (int i = 0; i < blocks; ++i) {
      BD_EVENT ev{};
      const int r = bd_read_ext(bd, buf.data(), static_cast<int>(buf.size()), &ev);
      do {
        if (ev.event == BD_EVENT_TITLE) titles.push_back(ev.param);
        if (ev.event == BD_EVENT_PLAYLIST) playlists.push_back(ev.param);
      } while (bd_get_event(bd, &ev) && ev.event != BD_EVENT_NONE);
      if (r < 0) break;
    }
  }
  // The draws of the last full picture of the menu: the latest draw of each place.
  std::vector<Draw> Buttons() const {
    std::vector<Draw> last;
    for (const Draw& d : draws) {
      bool replaced = false;
      for (Draw& l : last)
        if (l.x == d.x && l.y == d.y) l = d, replaced = true;
      if (!replaced) last.push_back(d);
    }
    return last;
  }
};

class BluRayEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"bd_info", "udfinfo", "ffmpeg", "ffprobe"})
      if (!suite_test::have_program(p)) GTEST_SKIP() << p << " missing";
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(
        suite_test::run_command(std::string(SUITE_TOOL_DIR "/regsvr ") + SUITE_MODULE_DIR "/disc_engines.so"),
        0);
    dir_ = suite_test::make_temp_dir("brengine");
    work_ = dir_ + "/work";
    mkdir(work_.c_str(), 0755);
    ASSERT_EQ(CoCreateInstance(CLSID_BluRayEngine, nullptr, CLSCTX_ALL, IID_IBluRayEngine,
                               reinterpret_cast<void**>(&engine_)),
              S_OK);
  }
  void TearDown() override {
    if (engine_) engine_->Release();
    unsetenv("SUITE_DRIVE_MAP");
  }
  void Project(const std::string& volume, const std::vector<std::string>& titles, LONG system = 0) {
    engine_->ResetProject();
    engine_->SetVolumeName(Bstr(volume));
    engine_->SetVideoSystem(system);
    for (const std::string& t : titles) engine_->AddTitle(Bstr(t));
  }
  std::string Finish(bool* failed) {
    return disc_engines_test::FinishJob(engine_, failed, "the engine's job to end",
                                        std::chrono::seconds(300));
  }

  std::string dir_, work_;
  IBluRayEngine* engine_ = nullptr;
};

TEST_F(BluRayEngineTest, TitlesBecomeOnePlaylistOfClipsInAnImage) {
  Project("HOLIDAY", {Title("long", 3), Title("short", 1.5)});
  // Staged titles beside BDMV are not part of the disc.
  const std::string image = dir_ + "/out.iso";
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(image), VARIANT_TRUE), S_OK);
  bool failed = true;
  EXPECT_EQ(Finish(&failed), "The disc was written successfully.");
  ASSERT_FALSE(failed);

  const Listing l = BdInfo(work_);
  ASSERT_EQ(l.clips, (std::vector<std::string>{"00000", "00001"})) << l.text;
  EXPECT_NEAR(l.seconds[0], 3, 0.5);
  EXPECT_NEAR(l.seconds[1], 1.5, 0.5);
  for (const char* clip : {"00000", "00001"}) {
    std::string out;
    suite_test::run_command(
        "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact '" + work_ +
            "/BDMV/STREAM/" + clip + ".m2ts' 2>&1",
        &out);
    EXPECT_NE(out.find("codec_name=mpeg2video|width=1920|height=1080"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=pcm_bluray|sample_rate=48000"), std::string::npos) << out;
  }
  std::string out;
  // The image itself is what a player reads: UDF with the same disc.
  out = UdfTree(image);
  EXPECT_EQ(out.rfind("volume HOLIDAY\n", 0), 0u) << out;
  for (const char* path : {"/BDMV/index.bdmv\n", "/BDMV/MovieObject.bdmv\n", "/BDMV/PLAYLIST/00000.mpls\n",
                           "/BDMV/CLIPINF/00001.clpi\n", "/BDMV/STREAM/00001.m2ts\n", "/CERTIFICATE/\n"})
    EXPECT_NE(out.find(path), std::string::npos) << path << "\n" << out;
  EXPECT_EQ(out.find(".mpv"), std::string::npos) << out;
  const Listing from_image = BdInfo(image);
  EXPECT_EQ(from_image.clips, l.clips) << from_image.text;
  EXPECT_FALSE(Exists(image + ".part"));

  // A new project on the same work folder holds only its own title; one without sound is video only.
  // Its video system is NTSC, which the menu's pictures follow.
  // A name beyond Latin-1 is recorded in 16-bit characters.
  Project("SILENT", {Title("mute", 1, false)}, 1);
  BSTR wide = SysAllocString(u"SILENT \u6771\u4EAC");
  engine_->SetVolumeName(wide);
  SysFreeString(wide);
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(image), VARIANT_TRUE), S_OK);
  EXPECT_EQ(Finish(&failed), "The disc was written successfully.");
  EXPECT_EQ(UdfTree(image).rfind("volume SILENT \u6771\u4EAC\n", 0), 0u) << UdfTree(image);
  const Listing again = BdInfo(work_);
  ASSERT_EQ(again.clips, std::vector<std::string>{"00000"}) << again.text;
  EXPECT_NEAR(again.seconds[0], 1, 0.5);
  EXPECT_FALSE(Exists(work_ + "/BDMV/STREAM/00001.m2ts"));
  out.clear();
  suite_test::run_command("ffprobe -v error -show_entries stream=r_frame_rate -of compact '" + work_ +
                              "/BDMV/STREAM/99999.m2ts' 2>&1",
                          &out);
  EXPECT_NE(out.find("r_frame_rate=30000/1001"), std::string::npos) << out;
}

TEST_F(BluRayEngineTest, MappedBurnerFileReceivesTheDiscAndBadTargetsAreRefused) {
  const std::string disc = dir_ + "/disc.iso";
  std::ofstream(dir_ + "/drives.map")
      << "E: optical " << disc << "\nF: optical " << dir_ << "\nG: optical -\n";
  setenv("SUITE_DRIVE_MAP", (dir_ + "/drives.map").c_str(), 1);
  // Only E: writes: the folder F: and the empty G: are not offered.
  SHORT count = 0;
  engine_->GetBurnerCount(&count);
  ASSERT_EQ(count, 1);
  BSTR name = nullptr;
  ASSERT_EQ(engine_->GetBurnerName(0, &name), S_OK);
  EXPECT_EQ(std::u16string(name, SysStringLen(name)).substr(0, 2), u"E:");
  SysFreeString(name);
  EXPECT_EQ(engine_->GetBurnerName(1, &name), E_INVALIDARG);

  // A volume name longer than the primary volume descriptor takes is whole in the logical volume's.
  Project("A VERY LONG VOLUME NAME FOR THIS DISC 2026", {Title("long", 3)});
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr("e:"), VARIANT_FALSE), S_OK);
  bool failed = true;
  Finish(&failed);
  ASSERT_FALSE(failed);
  std::string out;
  out = UdfTree(disc);
  EXPECT_NE(out.find("/BDMV/STREAM/00000.m2ts\n"), std::string::npos) << out;
  suite_test::run_command("udfinfo '" + disc + "' 2>&1", &out);
  EXPECT_NE(out.find("\nlabel=A VERY LONG VOLUME NAME FOR THIS DISC 2026\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nvid=A VERY LONG VOLUME NAME FOR TH\n"), std::string::npos) << out;

  struct Case {
    std::string drive;
    std::string message;
  } cases[] = {{"F:", "Drive F: cannot write a disc."},
               {"G:", "There is no disc in drive G:."},
               {"H:", "H: is not a burner."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(c.drive), VARIANT_FALSE), S_OK);
    EXPECT_EQ(Finish(&failed), c.message);
    EXPECT_TRUE(failed);
  }
}

TEST_F(BluRayEngineTest, BadTitlesFailWithTheFileAndLeaveNoImage) {
  const std::string image = dir_ + "/out.iso";
  std::ofstream(dir_ + "/broken.mpv") << "not a video stream";
  const std::string low = Title("long", 3);
  // The same pictures with 44.1 kHz sound, which a Blu-ray disc cannot carry.
  suite_test::run_command("cp '" + low + "' '" + dir_ +
                          "/cd.mpv' && ffmpeg -v error -y -f lavfi -i sine=r=44100 -t 1 '" + dir_ +
                          "/cd.wav'");
  struct Case {
    std::vector<std::string> titles;
    std::string message;
  } cases[] = {
      {{}, "There are no titles to burn."},
      {{dir_ + "/missing.mpv"}, "The title " + dir_ + "/missing.mpv does not exist."},
      {{dir_ + "/broken.mpv"}, "Cannot multiplex the title: " + dir_ + "/broken.mpv"},
      {{dir_ + "/cd.mpv"}, "Cannot multiplex the title: " + dir_ + "/cd.wav: sound at 44100 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Project("BAD", c.titles);
    ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(image), VARIANT_TRUE), S_OK);
    bool failed = false;
    EXPECT_EQ(Finish(&failed).rfind(c.message, 0), 0u);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(Exists(image));
    EXPECT_FALSE(Exists(work_ + "/BDMV/STREAM/00000.m2ts"));
  }
}

TEST_F(BluRayEngineTest, AbortEndsTheJobAsFailed) {
  Project("ABORT", {Title("long", 3), Title("long", 3), Title("long", 3)});
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(dir_ + "/abort.iso"), VARIANT_TRUE), S_OK);
  EXPECT_EQ(engine_->Abort(), S_OK);
  bool failed = false;
  EXPECT_EQ(Finish(&failed), "The job was aborted.");
  EXPECT_TRUE(failed);
  EXPECT_FALSE(Exists(dir_ + "/abort.iso"));
}

// The menu interface of the Blu-ray engine: the design drawn as the title menu of the current
// titles, a 1920x1080 PNG; a new project keeps the design.
TEST_F(BluRayEngineTest, MenuInterfaceDrawsTheTitleMenuPreview) {
  IMenuDesign* menu = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IMenuDesign, reinterpret_cast<void**>(&menu)), S_OK);
  IBluRayEngine* same = nullptr;
  ASSERT_EQ(menu->QueryInterface(IID_IBluRayEngine, reinterpret_cast<void**>(&same)), S_OK);
  EXPECT_EQ(same, engine_);
  same->Release();
  const std::string picture = dir_ + "/green.png";
  QImage green(64, 36, QImage::Format_RGB32);
  green.fill(QColor(0, 0xA0, 0));
  ASSERT_TRUE(green.save(QString::fromStdString(picture)));
  auto render = [menu]() {
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    EXPECT_EQ(menu->RenderPreview(stream), S_OK);
    HGLOBAL block = nullptr;
    EXPECT_TRUE(SUCCEEDED(GetHGlobalFromStream(stream, &block)));
    const QByteArray png(static_cast<const char*>(GlobalLock(block)),
                         static_cast<qsizetype>(GlobalSize(block)));
    GlobalUnlock(block);
    stream->Release();
    EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
  };
  // Rows holding a colour (within the smoothing of the scale to 1080 lines).
  auto rows_of = [](const QImage& image, QRgb colour) {
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        if (std::abs(qRed(p) - qRed(colour)) + std::abs(qGreen(p) - qGreen(colour)) +
                std::abs(qBlue(p) - qBlue(colour)) <=
            6) {
          rows.push_back(y);
          break;
        }
      }
    return rows;
  };
  struct Case {
    const char* name;
    std::vector<std::string> titles;
    std::string picture;
    QRgb around;
  } const cases[] = {
      {"solid colour, two titles", {Title("long", 3), Title("short", 1.5)}, "", qRgb(0xC0, 0x3E, 0x00)},
      {"picture, two titles", {Title("long", 3), Title("short", 1.5)}, picture, qRgb(0, 0xA0, 0)},
      {"no titles", {}, "", qRgb(0xC0, 0x3E, 0x00)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project("PARTY", c.titles);
    ASSERT_EQ(menu->SetBackgroundPicture(Bstr(c.picture)), S_OK);
    ASSERT_EQ(menu->SetBackgroundColor(0x00003EC0), S_OK);
    ASSERT_EQ(menu->SetHeaderFont(Bstr("DejaVu Sans"), VARIANT_TRUE, VARIANT_FALSE, 48, 0x00000080), S_OK);
    ASSERT_EQ(menu->SetTitleFont(Bstr("DejaVu Sans"), VARIANT_TRUE, VARIANT_FALSE, 36, 0x00F0FFFF), S_OK);
    const QImage image = render();
    ASSERT_EQ(image.size(), QSize(1920, 1080));
    for (QPoint p : {QPoint(0, 0), QPoint(1919, 0), QPoint(0, 1079), QPoint(1919, 1079), QPoint(20, 540)})
      EXPECT_EQ(image.pixel(p), c.around) << p.x() << "," << p.y();
    const std::vector<int> header = rows_of(image, qRgb(0x80, 0, 0));
    const std::vector<int> titles = rows_of(image, qRgb(0xFF, 0xFF, 0xF0));
    ASSERT_FALSE(header.empty());
    EXPECT_LT(header.back(), 1080 / 3);
    EXPECT_EQ(titles.empty(), c.titles.empty());
    if (!titles.empty()) EXPECT_LT(header.back(), titles.front());
  }
  // The design outlives a new project, as the Burn command applies it before the project.
  Project("AGAIN", {});
  EXPECT_EQ(render().pixel(0, 0), qRgb(0xC0, 0x3E, 0x00));
  EXPECT_EQ(menu->RenderPreview(nullptr), E_POINTER);
  menu->Release();
}

}  // namespace

// The disc starts in its title menu: libbluray finds the top menu and a title per title, plays the
// menu's interactive graphics with a button per title (the first selected in the header's colour),
// moves the selection and jumps to the chosen title's playlist; the top menu comes back on call.
TEST_F(BluRayEngineTest, TitleMenuIsAnInteractiveTopMenuThatJumpsToTheTitles) {
  Project("MENU", {Title("long", 3), Title("short", 1.5), Title("mute", 1, false)});
  IMenuDesign* menu = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IMenuDesign, reinterpret_cast<void**>(&menu)), S_OK);
  // Header red (COLORREF), titles blue.
  ASSERT_EQ(menu->SetHeaderFont(Bstr("Arial"), VARIANT_TRUE, VARIANT_FALSE, 36, 0x000000FF), S_OK);
  ASSERT_EQ(menu->SetTitleFont(Bstr("Arial"), VARIANT_FALSE, VARIANT_FALSE, 24, 0x00FF0000), S_OK);
  menu->Release();
  ASSERT_EQ(engine_->Burn(Bstr(work_), Bstr(dir_ + "/menu.iso"), VARIANT_TRUE), S_OK);
  bool failed = true;
  EXPECT_EQ(Finish(&failed), "The disc was written successfully.");
  ASSERT_FALSE(failed);

  std::string info;
  suite_test::run_command("bd_info '" + work_ + "' 2>&1", &info);
  EXPECT_NE(info.find("First Play supported: yes"), std::string::npos) << info;
  EXPECT_NE(info.find("Top menu supported  : yes"), std::string::npos) << info;
  EXPECT_NE(info.find("HDMV titles         : 3"), std::string::npos) << info;
  // The playlist of all titles is still there for players that list playlists.
  EXPECT_EQ(BdInfo(work_).clips, (std::vector<std::string>{"00000", "00001", "00002"}));
  std::string probe;
  suite_test::run_command("ffprobe -v error -show_entries stream=codec_name,width,height -of compact '" +
                              work_ + "/BDMV/STREAM/99999.m2ts' 2>&1",
                          &probe);
  EXPECT_NE(probe.find("codec_name=mpeg2video|width=1920|height=1080"), std::string::npos) << probe;
  std::string tree;
  tree = UdfTree(dir_ + "/menu.iso");
  for (const char* path : {"/BDMV/PLAYLIST/99999.mpls\n", "/BDMV/PLAYLIST/00003.mpls\n",
                           "/BDMV/CLIPINF/99999.clpi\n", "/BDMV/STREAM/99999.m2ts\n"})
    EXPECT_NE(tree.find(path), std::string::npos) << path << "\n" << tree;

  BLURAY* bd = bd_open(work_.c_str(), nullptr);
  ASSERT_NE(bd, nullptr);
  MenuPlay play;
  bd_register_overlay_proc(bd, &play, &MenuPlay::Overlay);
  ASSERT_EQ(bd_play(bd), 1);
  play.Pump(bd, 40);
  ASSERT_FALSE(play.playlists.empty());
  EXPECT_EQ(play.playlists.front(), 99999u);
  std::vector<MenuPlay::Draw> buttons = play.Buttons();
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_GT(play.flushes, 0);
  for (size_t i = 0; i < buttons.size(); ++i) {
    SCOPED_TRACE(i);
    // One column down the left of the picture, each over its entry's line.
    EXPECT_EQ(buttons[i].x, buttons[0].x);
    if (i > 0) EXPECT_GT(buttons[i].y, buttons[i - 1].y + buttons[i - 1].h / 2);
    EXPECT_LT(buttons[i].x, 960);
    EXPECT_GT(buttons[i].w, 20);
    // Only the selected button shows its mark, in the header's red.
    if (i == 0) {
      EXPECT_GT(buttons[i].shown, 0);
      EXPECT_GT(buttons[i].cr, 200);
    } else {
      EXPECT_EQ(buttons[i].shown, 0);
    }
  }

  // Down selects the second title: its mark shows and the first one's goes; Enter jumps to it,
  // which plays its own playlist.
  const std::vector<MenuPlay::Draw> before = buttons;
  play.draws.clear();
  EXPECT_GT(bd_user_input(bd, -1, BD_VK_DOWN), 0);  // the selection moved
  play.Pump(bd, 2);
  buttons = play.Buttons();
  auto at = [&buttons](const MenuPlay::Draw& place) -> const MenuPlay::Draw* {
    for (const MenuPlay::Draw& d : buttons)
      if (d.x == place.x && d.y == place.y) return &d;
    return nullptr;
  };
  ASSERT_NE(at(before[1]), nullptr);
  EXPECT_GT(at(before[1])->shown, 0);
  ASSERT_NE(at(before[0]), nullptr);
  EXPECT_EQ(at(before[0])->shown, 0);
  play.titles.clear();
  play.playlists.clear();
  bd_user_input(bd, -1, BD_VK_ENTER);
  play.Pump(bd, 20);
  ASSERT_FALSE(play.titles.empty());
  EXPECT_EQ(play.titles.front(), 2u);
  ASSERT_FALSE(play.playlists.empty());
  EXPECT_EQ(play.playlists.front(), 2u);

  // The top menu is there to call while a title plays.
  play.playlists.clear();
  EXPECT_EQ(bd_menu_call(bd, -1), 1);
  play.Pump(bd, 20);
  ASSERT_FALSE(play.playlists.empty());
  EXPECT_EQ(play.playlists.front(), 99999u);

  // A title played to its end returns to the menu by itself.
  play.playlists.clear();
  bd_user_input(bd, -1, BD_VK_ENTER);
  for (int i = 0; i < 100 && (play.playlists.empty() || play.playlists.back() != 99999u); ++i)
    play.Pump(bd, 10);
  ASSERT_GE(play.playlists.size(), 2u);
  EXPECT_NE(play.playlists.front(), 99999u);
  EXPECT_EQ(play.playlists.back(), 99999u);
  bd_close(bd);
}
