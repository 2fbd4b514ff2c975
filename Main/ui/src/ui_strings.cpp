// The string table of the windows; ids the engine's table does not hold.
#include <sandrel_ui/ui_common.h>

#include <map>

namespace sandrel::ui {

namespace {

const std::map<UINT, const char16_t*>& Table() {
  static const std::map<UINT, const char16_t*> table = {
      {105, u"US"},
      {129, u"Source"},
      {220, u"Sony PSP"},
      {222, u"Name"},
      {223, u"Thumbnail"},
      {224, u"%s\nFolder"},
      {225, u"%s\nDuration:\t%d:%.2d\nResolution:\t%d x %d\nDate:\t%.2d.%.2d.%.4d"},
      {226, u"%s\nUnknown format\nDate:\t%.2d.%.2d.%.4d"},
      {227, u"%s\nReading file information...\nDate:\t%.2d.%.2d.%.4d"},
      {228, u"Do you really want to delete the selected items?"},
      {230,
       u"\u00A7APPNAME\u00A7\nVersion %d.%d.%d (build %d)\nCopyright \u00A9 Ubrex Digital Media.\nAll rights "
       u"reserved."},
      {231, u"Video list context menu"},
      {232, u"%s\nDuration:\t%d:%.2d\nFormat:\t%d Hz, %d channels and %d bits\nDate:\t%.2d.%.2d.%.4d"},
      {245, u"Apple iPod"},
      {246, u"Cell Phone"},
      {247,
       u"Sony PSP\nSelect this device if you wish to transfer video files from and to a Sony Playstation "
       u"Portable (PSP)."},
      {249,
       u"Apple iPod\nSelect this device if you wish to transfer video files to an Apple iPod (via iTunes)."},
      {250,
       u"Apple iPhone\nSelect this device if you wish to transfer video files to an Apple iPhone (via "
       u"iTunes)."},
      {251, u"Cellular phone\nSelect this device if you wish to transfer video files to a cell phone."},
      {252, u"All"},
      {261, u"Apple iPhone"},
      {265, u"Value"},
      {266, u"Last modified"},
      {267, u"Yes"},
      {268, u"No"},
      {269, u"Video width"},
      {270, u"Video height"},
      {271, u"Length in seconds"},
      {272, u"Audio sample rate"},
      {273, u"Number of audio channels"},
      {274, u"Audio resolution in bits"},
      {275, u"Contains video"},
      {276, u"Contains audio"},
      {279, u"Unknown Artist"},
      {283, u"ISO Image Files (*.iso)|*.iso||"},
      {293,
       u"None of the source videos are marked for transfer. Do you wish to tranfer the selected videos?"},
      {297, u"The ISO image was successfully burned to the disc."},
      {254,
       u"All supported files (*.bmp;*.jpg;*.png)|*.bmp;*.jpg;*.png|Bitmap files (*.bmp)|*.bmp|JPEG files "
       u"(*.jpg)|*.jpg|PNG files (*.png)|*.png|All files (*.*)|*.*||"},
      {291,
       u"All supported files (*.wav;*.mp3;*.aac;*.mp4;*.m4a)|*.wav;*.mp3;*.aac;*.mp4;*.m4a|Wave audio files "
       u"(*.wav)|*.wav|MP3 audio files (*.mp3)|*.mp3|AAC audio files (*.aac)|*.aac|MPEG-4 audio files "
       u"(*.mp4;*.m4a)|*.mp4;*.m4a|All files (*.*)|*.*||"},
      {292, u"%s\nDuration:\t%.2f seconds"},
      {306, u"Edit"},
      {307,
       u"Could not establish a connection over the internet. We recommend to connect your computer to the "
       u"internet to receive automatic update notices and use all the features of this product."},
      {400, u"Frame rate"},
      {403, u"https://www.ubrex-digital-media.example/sandrel"},
  };
  return table;
}

}  // namespace

QString Str(UINT id) {
  auto it = Table().find(id);
  if (it != Table().end()) return QString::fromUtf16(it->second);
  return ToQ(sandrel::LoadString(id));
}

}  // namespace sandrel::ui
