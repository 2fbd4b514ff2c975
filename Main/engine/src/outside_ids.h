// Class identifiers, parameters and interfaces of the filters that the transfer graphs create:
// the suite's own filter modules and the outside filters, each from the ids header of the module
// that owns it (the engine creates them by class identifier and links none of them).
#pragma once

#include <SharedParams.h>
#include <avc_encoder_filter/ids.h>
#include <cdda_source/ids.h>
#include <dvd_source/dvd_source.h>
#include <ffmpeg_filters/ids.h>
#include <format_standins/ids.h>
#include <mp4_mux_filter/ids.h>
#include <mpeg4_decoder_filter/ids.h>
#include <mpeg4_encoder_filter/ids.h>
#include <resampler_filter/ids.h>
#include <transfer_standins/ids.h>
#include <typed_null_renderer/typed_null_renderer.h>
