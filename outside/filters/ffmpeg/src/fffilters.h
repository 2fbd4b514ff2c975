// Creation functions of the FFmpeg stand-in filters.
#pragma once

#include <dshow/streams.h>

#include <string>

namespace ffstandin {

CUnknown* CreateDemux(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreatePsDemux(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateMp4Demux(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateAvcDecoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreatePlayerAvcDecoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateMpeg2Decoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateMpeg12Decoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateAacDecoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateAc3Decoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateMpegAudioDecoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateDvDecoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateWindowsMediaDecoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateSorensonDecoder(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreateWindowsMediaAudioDecoder(LPUNKNOWN pUnk, HRESULT* phr);
// The decoders that travel with the player, over the engine library at the given path.
CUnknown* CreatePlayerAvcDecoderOver(const std::u16string& engine_path, LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* CreatePlayerAacDecoderOver(const std::u16string& engine_path, LPUNKNOWN pUnk, HRESULT* phr);

}  // namespace ffstandin
