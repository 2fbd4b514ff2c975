// The FFmpeg stand-in module: outside demultiplexers and decoders by class identifier, registered
// with the media framework so that intelligent connection finds them.
#include <ffmpeg_filters/ids.h>

#include "ffcommon.h"
#include "fffilters.h"

namespace {

using namespace ffstandin;

// A GUID_NULL subtype is a wildcard in filter registration, so a filter with this input is a
// candidate for a byte stream of any format.
const AMOVIESETUP_MEDIATYPE kStreamAny = {&MEDIATYPE_Stream, &GUID_NULL};
// Named subtypes instead of the wildcard: the filter using this table is proposed only for streams
// already recognised as MPEG program or system streams.
const AMOVIESETUP_MEDIATYPE kStreamPs[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM},
                                           {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System}};
// What a file holds is not known at registration, so only the major types are given and the
// subtypes are left open.
const AMOVIESETUP_MEDIATYPE kDemuxOut[] = {{&MEDIATYPE_Video, &GUID_NULL}, {&MEDIATYPE_Audio, &GUID_NULL}};
// A FourCC in upper case and the same one in lower case are different GUIDs, and matching compares
// GUIDs exactly. Both spellings are therefore listed; dropping one would hide the decoder from
// sources that use it.
const AMOVIESETUP_MEDIATYPE kAvcIn[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_H264}, {&MEDIATYPE_Video, &MEDIASUBTYPE_h264},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_AVC1}, {&MEDIATYPE_Video, &MEDIASUBTYPE_avc1},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_X264}, {&MEDIATYPE_Video, &MEDIASUBTYPE_VSSH}};
const AMOVIESETUP_MEDIATYPE kMpeg2In[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
                                          {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload},
                                          {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Packet}};
// Kept apart from the video inputs because it belongs to a pin of its own in kMpeg2Pins.
const AMOVIESETUP_MEDIATYPE kSubpictureIn = {&MEDIATYPE_Video, &MEDIASUBTYPE_DVD_SUBPICTURE};
// Shared by the video decoders' output pins, so a format added or removed here changes the
// registration of all of them.
const AMOVIESETUP_MEDIATYPE kVideoOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YV12},
                                           {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},
                                           {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2},
                                           {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_MEDIATYPE kAacIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1},
                                        {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG_HEAAC}};
const AMOVIESETUP_MEDIATYPE kAc3In = {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3};
const AMOVIESETUP_MEDIATYPE kMpaIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload},
                                        {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Audio},
                                        {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
                                        {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3}};
const AMOVIESETUP_MEDIATYPE kPcmOut = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
// AMOVIESETUP_MEDIATYPE stores pointers to GUIDs, not the GUIDs themselves. The array gives these
// values an address that lasts as long as the module.
const GUID kDvSubtypes[] = {MEDIASUBTYPE_dvsd, MEDIASUBTYPE_DVSD, MEDIASUBTYPE_dv25, MEDIASUBTYPE_dv50,
                            MEDIASUBTYPE_dvh1};
const AMOVIESETUP_MEDIATYPE kDvIn[] = {{&MEDIATYPE_Video, &kDvSubtypes[0]},
                                       {&MEDIATYPE_Video, &kDvSubtypes[1]},
                                       {&MEDIATYPE_Video, &kDvSubtypes[2]},
                                       {&MEDIATYPE_Video, &kDvSubtypes[3]},
                                       {&MEDIATYPE_Video, &kDvSubtypes[4]}};
// FourCCGuid yields a value, whose address could not be kept in the table below, so the results
// are stored here first.
const GUID kWmvSubtypes[] = {FourCCGuid('W', 'M', 'V', '1'), FourCCGuid('W', 'M', 'V', '2'),
                             FourCCGuid('W', 'M', 'V', '3')};
const AMOVIESETUP_MEDIATYPE kWmvIn[] = {{&MEDIATYPE_Video, &kWmvSubtypes[0]},
                                        {&MEDIATYPE_Video, &kWmvSubtypes[1]},
                                        {&MEDIATYPE_Video, &kWmvSubtypes[2]}};
const GUID kFlvSubtype = FourCCGuid('F', 'L', 'V', '1');
const AMOVIESETUP_MEDIATYPE kFlvIn = {&MEDIATYPE_Video, &kFlvSubtype};
// The twos subtype is uncompressed audio, not Windows Media; listing it makes the same filter a
// candidate for that sound too.
const AMOVIESETUP_MEDIATYPE kWmaIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_WMAUDIO1},
                                        {&MEDIATYPE_Audio, &MEDIASUBTYPE_WMAUDIO2},
                                        {&MEDIATYPE_Audio, &MEDIASUBTYPE_twos}};

// Valid only for true arrays: given a pointer it would still compile and yield a wrong count.
// Tables with a single entry are plain objects, so their pins pass 1 and the entry's address
// instead.
#define N(a) (sizeof(a) / sizeof((a)[0]))
// The four flags are, in order, rendered, output, zero instances allowed and many instances
// allowed; only the output flag varies here. The cast is needed because the structure's name field
// is not const, though the literal is never meant to be written.
#define PIN(name, out, n, types) \
  { const_cast<LPWSTR>(name), FALSE, out, FALSE, FALSE, &GUID_NULL, nullptr, n, types }

// Serves both kDemux and kMp4Demux, so a change here alters the registration of two filters.
const AMOVIESETUP_PIN kDemuxPins[] = {PIN(u"Input", FALSE, 1, &kStreamAny),
                                      PIN(u"Output", TRUE, N(kDemuxOut), kDemuxOut)};
const AMOVIESETUP_PIN kPsDemuxPins[] = {PIN(u"Input", FALSE, N(kStreamPs), kStreamPs),
                                        PIN(u"Output", TRUE, N(kDemuxOut), kDemuxOut)};
const AMOVIESETUP_PIN kAvcPins[] = {PIN(u"In", FALSE, N(kAvcIn), kAvcIn),
                                    PIN(u"Out", TRUE, N(kVideoOut), kVideoOut)};
// The subpicture pin is written out because PIN fixes the third flag at FALSE. TRUE there says the
// filter may have no instance of this pin, so video without subpictures still fits the
// description.
const AMOVIESETUP_PIN kMpeg2Pins[] = {
    PIN(u"In", FALSE, N(kMpeg2In), kMpeg2In),
    {const_cast<LPWSTR>(u"SubPicture In"), FALSE, FALSE, TRUE, FALSE, &GUID_NULL, nullptr, 1, &kSubpictureIn},
    PIN(u"Out", TRUE, N(kVideoOut), kVideoOut)};
const AMOVIESETUP_PIN kAacPins[] = {PIN(u"In", FALSE, N(kAacIn), kAacIn), PIN(u"Out", TRUE, 1, &kPcmOut)};
const AMOVIESETUP_PIN kAc3Pins[] = {PIN(u"In", FALSE, 1, &kAc3In), PIN(u"Out", TRUE, 1, &kPcmOut)};
const AMOVIESETUP_PIN kMpaPins[] = {PIN(u"In", FALSE, N(kMpaIn), kMpaIn), PIN(u"Out", TRUE, 1, &kPcmOut)};
const AMOVIESETUP_PIN kDvPins[] = {PIN(u"In", FALSE, N(kDvIn), kDvIn),
                                   PIN(u"Out", TRUE, N(kVideoOut), kVideoOut)};
const AMOVIESETUP_PIN kWmvPins[] = {PIN(u"In", FALSE, N(kWmvIn), kWmvIn),
                                    PIN(u"Out", TRUE, N(kVideoOut), kVideoOut)};
const AMOVIESETUP_PIN kFlvPins[] = {PIN(u"In", FALSE, 1, &kFlvIn),
                                    PIN(u"Out", TRUE, N(kVideoOut), kVideoOut)};
const AMOVIESETUP_PIN kWmaPins[] = {PIN(u"In", FALSE, N(kWmaIn), kWmaIn), PIN(u"Out", TRUE, 1, &kPcmOut)};

// Intelligent connection tries matching filters in order of falling merit. At MERIT_NORMAL with a
// wildcard input, this one comes before the two more specialised demultiplexers below.
const AMOVIESETUP_FILTER kDemux = {&CLSID_OutsideDemultiplexer, u"Demultiplexer", MERIT_NORMAL, N(kDemuxPins),
                                   kDemuxPins};
// One below MERIT_NORMAL is enough to place it after kDemux when both match a program stream.
const AMOVIESETUP_FILTER kPsDemux = {&CLSID_OutsidePsDemultiplexer, u"MPEG-2 Demultiplexer", MERIT_NORMAL - 1,
                                     N(kPsDemuxPins), kPsDemuxPins};
// MERIT_UNLIKELY puts it behind the other two demultiplexers, yet it is still above
// MERIT_DO_NOT_USE, so automatic graph building can reach it.
const AMOVIESETUP_FILTER kMp4Demux = {&CLSID_OutsideMp4Demultiplexer, u"MP4 Demultiplexer", MERIT_UNLIKELY,
                                      N(kDemuxPins), kDemuxPins};
const AMOVIESETUP_FILTER kAvc = {&CLSID_OutsideAvcDecoder, u"AVC Video Decoder", MERIT_NORMAL, N(kAvcPins),
                                 kAvcPins};
// Has the same pins as kAvc, so merit alone decides between them: kAvc is tried first and this one
// after it.
const AMOVIESETUP_FILTER kPlayerAvc = {&CLSID_OutsidePlayerAvcDecoder, u"AVC Decoder", MERIT_NORMAL - 1,
                                       N(kAvcPins), kAvcPins};
const AMOVIESETUP_FILTER kMpeg2 = {&CLSID_OutsideMpeg2Decoder, u"MPEG-2 Video Decoder", MERIT_NORMAL,
                                   N(kMpeg2Pins), kMpeg2Pins};
// Registered with the pins of kMpeg2, subpicture input included, and ranked just behind it in the
// same way.
const AMOVIESETUP_FILTER kMpeg12 = {&CLSID_OutsideMpeg12Decoder, u"MPEG-1/2 Video Decoder", MERIT_NORMAL - 1,
                                    N(kMpeg2Pins), kMpeg2Pins};
const AMOVIESETUP_FILTER kAac = {&CLSID_OutsideAacDecoder, u"AAC Decoder", MERIT_NORMAL, N(kAacPins),
                                 kAacPins};
const AMOVIESETUP_FILTER kAc3 = {&CLSID_OutsideAc3Decoder, u"Dolby Digital Decoder", MERIT_NORMAL,
                                 N(kAc3Pins), kAc3Pins};
const AMOVIESETUP_FILTER kMpa = {&CLSID_OutsideMpegAudioDecoder, u"MPEG Audio Decoder", MERIT_NORMAL,
                                 N(kMpaPins), kMpaPins};
const AMOVIESETUP_FILTER kDv = {&CLSID_OutsideDvDecoder, u"DV Video Decoder", MERIT_NORMAL, N(kDvPins),
                                kDvPins};
const AMOVIESETUP_FILTER kWmv = {&CLSID_OutsideWindowsMediaDecoder, u"Windows Media Video Decoder",
                                 MERIT_NORMAL, N(kWmvPins), kWmvPins};
const AMOVIESETUP_FILTER kFlv = {&CLSID_OutsideSorensonDecoder, u"Sorenson Video Decoder", MERIT_NORMAL,
                                 N(kFlvPins), kFlvPins};
const AMOVIESETUP_FILTER kWma = {&CLSID_OutsideWindowsMediaAudioDecoder, u"Windows Media Audio Decoder",
                                 MERIT_NORMAL, N(kWmaPins), kWmaPins};

}  // namespace

// The DirectShow base classes look up g_Templates and g_cTemplates by these exact names, so both
// must stay outside the unnamed namespace. Each row takes its name and class identifier from the
// setup structure it also points to, which keeps object creation and registration in agreement.
// The null field is the optional routine run at module load and unload. A new filter needs a setup
// structure above and a row here.
CFactoryTemplate g_Templates[] = {
    {kDemux.strName, kDemux.clsID, CreateDemux, nullptr, &kDemux},
    {kPsDemux.strName, kPsDemux.clsID, CreatePsDemux, nullptr, &kPsDemux},
    {kMp4Demux.strName, kMp4Demux.clsID, CreateMp4Demux, nullptr, &kMp4Demux},
    {kAvc.strName, kAvc.clsID, CreateAvcDecoder, nullptr, &kAvc},
    {kPlayerAvc.strName, kPlayerAvc.clsID, CreatePlayerAvcDecoder, nullptr, &kPlayerAvc},
    {kMpeg2.strName, kMpeg2.clsID, CreateMpeg2Decoder, nullptr, &kMpeg2},
    {kMpeg12.strName, kMpeg12.clsID, CreateMpeg12Decoder, nullptr, &kMpeg12},
    {kAac.strName, kAac.clsID, CreateAacDecoder, nullptr, &kAac},
    {kAc3.strName, kAc3.clsID, CreateAc3Decoder, nullptr, &kAc3},
    {kMpa.strName, kMpa.clsID, CreateMpegAudioDecoder, nullptr, &kMpa},
    {kDv.strName, kDv.clsID, CreateDvDecoder, nullptr, &kDv},
    {kWmv.strName, kWmv.clsID, CreateWindowsMediaDecoder, nullptr, &kWmv},
    {kFlv.strName, kFlv.clsID, CreateSorensonDecoder, nullptr, &kFlv},
    {kWma.strName, kWma.clsID, CreateWindowsMediaAudioDecoder, nullptr, &kWma},
};
// Derived from the array, so adding a row needs no second edit; the rows above give 14.
int g_cTemplates = N(g_Templates);

DSHOW_FILTER_MODULE_ENTRY_POINTS()
