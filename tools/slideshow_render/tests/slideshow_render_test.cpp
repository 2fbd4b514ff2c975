// slideshow_render over shows of solid-colour pictures: length, frame count, colours, bars, sound.
#include <gtest/gtest.h>

#include <sandrel_test/transfer_fixture.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using sandrel_test::NewFolder;
using sandrel_test::Probe;
using sandrel_test::ProbeFile;
using sandrel_test::Shell;

namespace {

// Renders small shows with the slideshow_render program and measures the resulting MPEG-4 file
// with ffmpeg and ffprobe. The fixture makes three one-colour pictures and a tone; the tests write
// them into a show file, run the tool through the shell and look at length, single pixels and
// loudness. Expected picture colours come from ColourOf, which puts the source picture through a
// similar conversion, so that PixelAt's reading of the video can be compared with a small
// tolerance. The sample times depend on the slide durations: changing one moves the others.
struct Rgb {
  int r, g, b;
};

// ffmpeg picks the image format from the extension in the name, and one frame of its colour source
// becomes the picture.
std::string Picture(const std::string& dir, const std::string& name, const char* colour, int w, int h) {
  std::string path = dir + "/" + name;
  Shell("ffmpeg -v error -y -f lavfi -i color=c=" + std::string(colour) + ":s=" + std::to_string(w) + "x" +
        std::to_string(h) + " -frames:v 1 '" + path + "'");
  return path;
}

// The name is fixed, so a second call for the same folder replaces the first show. The body goes
// in unescaped and must already be valid XML.
std::string WriteShow(const std::string& dir, const std::string& body) {
  std::string path = dir + "/show.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool reads it.
  std::ofstream(path) << "<?xml version=\"1.0\" ?>\n<slideshow>\n" << body << "</slideshow>\n";
  return path;
}

// Standard error is merged into the output, so a caller's log holds the tool's error messages. The
// single quotes allow spaces in the paths but not a single quote.
int Render(const std::string& show, const std::string& out, std::string* output = nullptr) {
  return Shell("'" SUITE_TOOL_DIR "/slideshow_render' '" + show + "' -o '" + out + "' 2>&1", output);
}

// The pixel at (x, y) of the picture shown at that time.
Rgb PixelAt(const std::string& file, double seconds, int x, int y) {
  std::string raw;
  char ss[32];
  std::snprintf(ss, sizeof ss, "%.3f", seconds);
  // The frame comes out as raw RGB, 3 bytes a pixel and 720 pixels a row, and od prints the three
  // bytes at the wanted offset. For (360, 288) that is (288 * 720 + 360) * 3 = 623160. The
  // arithmetic holds only for video 720 wide.
  Shell("ffmpeg -v error -ss " + std::string(ss) + " -i '" + file +
            "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null | od -An -tu1 -v -j " +
            std::to_string((y * 720 + x) * 3) + " -N3",
        &raw);
  Rgb c{-1, -1, -1};
  std::sscanf(raw.c_str(), "%d %d %d", &c.r, &c.g, &c.b);
  return c;
}

// The colour a picture keeps through 4:2:0 at 720x576: what ffmpeg's own conversion gives.
Rgb ColourOf(const std::string& picture) {
  std::string raw;
  // Scaling ignores the picture's proportions, which does not matter for a single colour. The
  // pixel read is the centre one, (360, 288).
  Shell(
      "ffmpeg -v error -i '" + picture +
          "' -vf scale=720:576,format=yuv420p -f rawvideo -pix_fmt rgb24 - 2>/dev/null | od -An -tu1 -v -j " +
          std::to_string((288 * 720 + 360) * 3) + " -N3",
      &raw);
  Rgb c{-1, -1, -1};
  std::sscanf(raw.c_str(), "%d %d %d", &c.r, &c.g, &c.b);
  return c;
}

void ExpectColour(const Rgb& want, const Rgb& got, const std::string& where) {
  // The encoder is lossy, so each channel may be off by 2.
  EXPECT_NEAR(want.r, got.r, 2) << where;
  EXPECT_NEAR(want.g, got.g, 2) << where;
  EXPECT_NEAR(want.b, got.b, 2) << where;
}

class SlideShowRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    // Without the modules no show can be built, so the test stops here and names what is missing.
    ASSERT_TRUE(sandrel_test::RegisterTransferModules(&missing)) << missing;
    dir_ = NewFolder("slides");
    // This picture and the green one are both 4:3 but differ in size, so each needs its own
    // scaling to fill the frame.
    red_ = Picture(dir_, "red.png", "0xC83232", 640, 480);
    green_ = Picture(dir_, "green.png", "0x32B432", 800, 600);
    // Portrait: bars left and right.
    blue_ = Picture(dir_, "blue.png", "0x3232C8", 300, 600);
    music_ = dir_ + "/tone.wav";
    // The tone lasts 20 seconds and the longest show 10.5, so the music has to be cut where the
    // pictures end.
    Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=20 -ac 2 '" + music_ +
          "'");
  }
  std::string Slides() const {
    // The slides run from 0 to 2.5, 2.5 to 5.5 and 5.5 to 10.5 seconds. The durations are spelled
    // with and without decimals on purpose of the comparison: both forms must be read.
    return "<slide source=\"" + red_ + "\" duration=\"2.50\" />\n<slide source=\"" + green_ +
           "\" duration=\"3\" />\n<slide source=\"" + blue_ + "\" duration=\"5.00\" />\n";
  }
  std::string dir_, red_, green_, blue_, music_;
};

TEST_F(SlideShowRenderTest, PicturesAndMusicMakeOneVideo) {
  std::string show = WriteShow(dir_, Slides() + "<audio source=\"" + music_ + "\" />\n");
  std::string out = dir_ + "/show.mp4", log;
  ASSERT_EQ(0, Render(show, out, &log)) << log;

  Probe p = ProbeFile(out);
  // The tolerance of 0.04 seconds is one frame at 25 frames a second.
  EXPECT_NEAR(10.5, std::atof(p.Get("format.duration").c_str()), 0.04);
  // Stream gives the prefix for that stream's keys, and an empty one means there is no such
  // stream.
  const std::string v = p.Stream("video"), a = p.Stream("audio");
  ASSERT_FALSE(v.empty());
  ASSERT_FALSE(a.empty());
  EXPECT_EQ("h264", p.Get(v + "codec_name"));
  EXPECT_EQ("720", p.Get(v + "width"));
  EXPECT_EQ("576", p.Get(v + "height"));
  EXPECT_EQ("aac", p.Get(a + "codec_name"));

  std::string frames;
  // With -count_frames ffprobe decodes the stream and counts, so the number does not come from the
  // file's header.
  Shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
          out + "'",
      &frames);
  int n = std::atoi(frames.c_str());
  // 10.5 seconds at 25 frames a second are 262.5 frames, so rounding either way is accepted.
  EXPECT_TRUE(n == 262 || n == 263) << n;

  // Middle frame of each slide.
  ExpectColour(ColourOf(red_), PixelAt(out, 1.25, 360, 288), "first slide");
  // The second slide starts at 2.5 and lasts 3 seconds, so its middle is 4.0; the third starts at
  // 5.5 and lasts 5, which gives 8.0.
  ExpectColour(ColourOf(green_), PixelAt(out, 4.0, 360, 288), "second slide");
  ExpectColour(ColourOf(blue_), PixelAt(out, 8.0, 360, 288), "third slide");
  // 300x600 fitted into 720x576 is 288 wide: black bars beside it.
  ExpectColour({0, 0, 0}, PixelAt(out, 8.0, 60, 288), "left bar");
  // The bars are (720 - 288) / 2 = 216 pixels wide each, so the picture covers columns 216 to 503
  // and both 60 and 660 lie well outside it.
  ExpectColour({0, 0, 0}, PixelAt(out, 8.0, 660, 288), "right bar");
  // A landscape picture of 4:3 fills the frame.
  ExpectColour(ColourOf(red_), PixelAt(out, 1.25, 20, 288), "first slide, left edge");

  std::string volume;
  // volumedetect reports its result at info level, hence -v info. It gives digital silence as
  // -91.0 dB, so that number must be absent when music plays.
  Shell("ffmpeg -v info -i '" + out + "' -af volumedetect -f null - 2>&1 | grep max_volume", &volume);
  EXPECT_EQ(std::string::npos, volume.find("-91")) << "the music plays: " << volume;
}

TEST_F(SlideShowRenderTest, WithoutMusicTheSoundIsSilenceOfTheSameLength) {
  // The user's own show is written back as it was.
  const char* data = std::getenv("XDG_DATA_HOME");
  // The user's show lives below this folder, so the test cannot go on without it.
  ASSERT_TRUE(data);
  const std::string user_show = std::string(data) + "/Ubrex Digital Media/SlideShow.xml";
  Shell("mkdir -p '" + std::string(data) + "/Ubrex Digital Media'");
  // This show differs from the rendered one in picture, duration and music. If the tool's show
  // were saved in its place the bytes would differ, and if this music leaked into the video it
  // would not be silent.
  const std::string mine = "<?xml version=\"1.0\" ?>\n<slideshow>\n    <slide source=\"" + green_ +
                           "\" duration=\"7.00\" />\n    <audio source=\"" + music_ + "\" />\n</slideshow>\n";
  std::ofstream(user_show) << mine;
  // An empty source means a show without music.
  std::string show = WriteShow(dir_, Slides() + "<audio source=\"\" />\n");
  std::string out = dir_ + "/quiet.mp4", log;
  ASSERT_EQ(0, Render(show, out, &log)) << log;
  Probe p = ProbeFile(out);
  const std::string a = p.Stream("audio");
  ASSERT_FALSE(a.empty());
  // The sound stream's own duration is checked, since the length of the whole file could come from
  // the pictures alone.
  EXPECT_NEAR(10.5, std::atof(p.Get(a + "duration").c_str()), 0.05);
  std::string volume;
  Shell("ffmpeg -v info -i '" + out + "' -af volumedetect -f null - 2>&1 | grep max_volume", &volume);
  EXPECT_NE(std::string::npos, volume.find("-91")) << volume;
  std::string now;
  Shell("cat '" + user_show + "'", &now);
  // The comparison is byte for byte, so even a change in indentation or number format would fail.
  EXPECT_EQ(mine, now);
}

TEST_F(SlideShowRenderTest, APictureOrMusicThatCannotBeDecodedLeavesTheRestOfTheShow) {
  // Both files exist but hold no usable media. That sets them apart from missing files, which stop
  // the tool with status 3 before it renders.
  const std::string broken = dir_ + "/broken.png", noise = dir_ + "/noise.mp3";
  std::ofstream(broken) << "not a picture";
  std::ofstream(noise) << std::string(5000, 'z');
  std::string show = WriteShow(dir_, "<slide source=\"" + red_ + "\" duration=\"1\" />\n<slide source=\"" +
                                         broken + "\" duration=\"1\" />\n<slide source=\"" + blue_ +
                                         "\" duration=\"1\" />\n<audio source=\"" + noise + "\" />\n");
  std::string out = dir_ + "/broken.mp4", log;
  ASSERT_EQ(0, Render(show, out, &log)) << log;
  Probe p = ProbeFile(out);
  // Three slides of one second each: the broken one keeps its place in time, so the third still
  // starts at 2.0.
  EXPECT_NEAR(3.0, std::atof(p.Get("format.duration").c_str()), 0.04);
  ExpectColour(ColourOf(red_), PixelAt(out, 0.5, 360, 288), "first slide");
  ExpectColour({0, 0, 0}, PixelAt(out, 1.5, 360, 288), "the broken picture plays black");
  ExpectColour(ColourOf(blue_), PixelAt(out, 2.5, 360, 288), "third slide");
  std::string volume;
  Shell("ffmpeg -v info -i '" + out + "' -af volumedetect -f null - 2>&1 | grep max_volume", &volume);
  EXPECT_NE(std::string::npos, volume.find("-91"))
      << "music that cannot be decoded plays as silence: " << volume;
}

// Each bad show: its exit status, the message naming the file and why, no output, and the show
// file left as it was. A missing picture or music would make a shorter or silent show.
TEST_F(SlideShowRenderTest, BadShowsFailWithoutAFile) {
  // The second picture's name holds an e-acute as the two bytes C3 A9. The table does not use this
  // text whole: one row puts a byte in front, and two cut it, one before the first "duration" and
  // one between those two bytes.
  const std::string good = "<?xml version=\"1.0\" ?>\n<slideshow>\n<slide source=\"" + red_ +
                           "\" duration=\"2\" />\n<slide source=\"" + dir_ +
                           "/caf\xC3\xA9.png\" duration=\"2\" />\n" + "<audio source=\"\" />\n</slideshow>\n";
  // The link will point to itself and so never resolves. The long name has 304 bytes, more than
  // the 255 that Linux file systems commonly allow.
  const std::string loop = dir_ + "/loop.png", long_name = dir_ + "/" + std::string(300, 'n') + ".png";
  Shell("ln -sf loop.png '" + loop + "'");
  const std::string show = dir_ + "/bad.xml";
  struct Case {
    const char* name;
    std::string body;
    // When false, no show file is made and the tool is given a path that does not exist.
    bool write;
    std::string message;
  };
  // Some messages end at "Error" or at the colon, so the parser's exact wording after that is left
  // open.
  const Case cases[] = {
      {"missing show file", "", false, "cannot read '" + show + "'"},
      {"not XML", "<<<", true, "cannot read '" + show + "': "},
      {"junk byte before the declaration", "\x01" + good, true,
       "cannot read '" + show + "': no element at the start (byte 0)"},
      {"cut inside an element", good.substr(0, good.find("duration")), true,
       "cannot read '" + show + "': Error"},
      {"cut inside a UTF-8 sequence", good.substr(0, good.find("\xC3\xA9") + 1), true,
       "cannot read '" + show + "': Error"},
      {"no picture", "<slideshow><audio source=\"" + music_ + "\"/></slideshow>", true,
       "cannot read '" + show + "': the show has no picture"},
      {"a missing picture",
       "<slideshow><slide source=\"" + red_ + "\" duration=\"2\"/><slide source=\"" + dir_ +
           "/gone.png\" duration=\"2\"/></slideshow>",
       true, "cannot read '" + dir_ + "/gone.png': No such file or directory"},
      {"missing music",
       "<slideshow><slide source=\"" + red_ + "\" duration=\"2\"/><audio source=\"" + dir_ +
           "/gone.wav\"/></slideshow>",
       true, "cannot read '" + dir_ + "/gone.wav': No such file or directory"},
      {"a picture link that loops", "<slideshow><slide source=\"" + loop + "\" duration=\"2\"/></slideshow>",
       true, "cannot read '" + loop + "': Too many levels of symbolic links"},
      {"a picture name too long",
       "<slideshow><slide source=\"" + long_name + "\" duration=\"2\"/></slideshow>", true,
       "cannot read '" + long_name + "': File name too long"},
  };
  for (const Case& c : cases) {
    // Removes the previous row's show, so that a row which writes none really finds none, wherever
    // it stands in the table.
    std::remove(show.c_str());
    // Binary mode and the raw body keep the control byte and the half character exactly as given.
    if (c.write) std::ofstream(show, std::ios::binary) << c.body;
    std::string out = dir_ + "/bad.mp4", log;
    EXPECT_EQ(3, Render(show, out, &log)) << c.name << ": " << log;
    // The prefix and the message are searched as one string, so the reason must directly follow
    // the tool's own error prefix.
    EXPECT_NE(std::string::npos, log.find("slideshow_render: error: " + c.message)) << c.name << ": " << log;
    // All rows share this output path, so a file left by one would also fail those after it.
    EXPECT_FALSE(std::ifstream(out).good()) << c.name;
    std::string left;
    if (c.write) {
      Shell("cat '" + show + "'", &left);
      EXPECT_EQ(c.body, left) << c.name << ": the show file is left as it was";
    }
  }
}

}  // namespace
