// The editing services: a timeline of groups, compositions, tracks and sources (stills and sound
// files) and the render engine that turns it into the front part of a filter graph, one output
// pin per group.
#pragma once

#include <dshow/strmif.h>

enum TIMELINE_MAJOR_TYPE {
  TIMELINE_MAJOR_TYPE_COMPOSITE = 1,
  TIMELINE_MAJOR_TYPE_TRACK = 2,
  TIMELINE_MAJOR_TYPE_SOURCE = 4,
  TIMELINE_MAJOR_TYPE_TRANSITION = 8,
  TIMELINE_MAJOR_TYPE_EFFECT = 16,
  TIMELINE_MAJOR_TYPE_GROUP = 128
};

// Stretch modes of a source: scaled to the output, cropped, or scaled keeping the aspect ratio.
enum { RESIZEF_STRETCH = 0, RESIZEF_CROP = 1, RESIZEF_PRESERVEASPECTRATIO = 2 };

// {78530B75-61F9-11D2-8CAD-00A024580902}
DEFINE_GUID(CLSID_AMTimeline, 0x78530B75, 0x61F9, 0x11D2, 0x8C, 0xAD, 0x00, 0xA0, 0x24, 0x58, 0x09, 0x02);
// {64D8A8E0-80A2-11D2-8CF3-00A0C9441E20}
DEFINE_GUID(CLSID_RenderEngine, 0x64D8A8E0, 0x80A2, 0x11D2, 0x8C, 0xF3, 0x00, 0xA0, 0xC9, 0x44, 0x1E, 0x20);
DEFINE_GUID(IID_IAMTimeline, 0xff8eaf17, 0xb396, 0x4d3f, 0xb4, 0x69, 0x8f, 0xe7, 0x1a, 0x8b, 0x6f, 0x35);
DEFINE_GUID(IID_IAMTimelineObj, 0x251717f8, 0x0b43, 0x484b, 0xbe, 0x35, 0x32, 0x2f, 0x71, 0x38, 0x33, 0x63);
DEFINE_GUID(IID_IAMTimelineGroup, 0x8f6a26ee, 0x23b1, 0x486d, 0x9d, 0xd5, 0xa2, 0x32, 0x0f, 0x46, 0x20, 0x37);
DEFINE_GUID(IID_IAMTimelineComp, 0xb79e476d, 0x770a, 0x4929, 0x9c, 0x5e, 0x73, 0x1d, 0x5a, 0x7f, 0xd6, 0xcb);
DEFINE_GUID(IID_IAMTimelineTrack, 0x8ef516be, 0xc977, 0x4bc7, 0xad, 0xc8, 0xb4, 0x4d, 0x8b, 0xf9, 0x10, 0x2c);
DEFINE_GUID(IID_IAMTimelineSrc, 0x750c4226, 0x92d3, 0x43f6, 0x95, 0x5b, 0x94, 0xb9, 0x95, 0x33, 0x6f, 0xdf);
DEFINE_GUID(IID_IRenderEngine, 0x320a83cd, 0x531c, 0x4051, 0xa4, 0xfe, 0x49, 0x95, 0x3f, 0x74, 0xc5, 0x50);

// Every node: its place on the timeline and its kind.
struct IAMTimelineObj : public IUnknown {
  virtual HRESULT GetStartStop(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
  virtual HRESULT SetStartStop(REFERENCE_TIME start, REFERENCE_TIME stop) = 0;
  virtual HRESULT GetTimelineType(TIMELINE_MAJOR_TYPE* type) = 0;
};

// A group: the output type of its pin; a group is also the outermost composition.
struct IAMTimelineGroup : public IUnknown {
  virtual HRESULT SetMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT SetOutputFPS(double fps) = 0;
  virtual HRESULT GetOutputFPS(double* fps) = 0;
};

// Compositions hold tracks and compositions in priority order.
struct IAMTimelineComp : public IUnknown {
  // priority -1 (or past the end): last.
  virtual HRESULT VTrackInsBefore(IAMTimelineObj* track, long priority) = 0;
  virtual HRESULT VTrackGetCount(long* count) = 0;
  virtual HRESULT GetVTrack(IAMTimelineObj** track, long priority) = 0;
};

struct IAMTimelineTrack : public IUnknown {
  virtual HRESULT SrcAdd(IAMTimelineObj* source) = 0;
  virtual HRESULT GetSourcesCount(long* count) = 0;
};

struct IAMTimelineSrc : public IUnknown {
  virtual HRESULT GetMediaTimes(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
  virtual HRESULT SetMediaTimes(REFERENCE_TIME start, REFERENCE_TIME stop) = 0;
  virtual HRESULT GetMediaName(BSTR* name) = 0;
  virtual HRESULT SetMediaName(BSTR name) = 0;
  virtual HRESULT GetStretchMode(int* mode) = 0;
  virtual HRESULT SetStretchMode(int mode) = 0;
};

struct IAMTimeline : public IUnknown {
  virtual HRESULT CreateEmptyNode(IAMTimelineObj** node, TIMELINE_MAJOR_TYPE type) = 0;
  virtual HRESULT AddGroup(IAMTimelineObj* group) = 0;
  virtual HRESULT GetGroupCount(long* count) = 0;
  virtual HRESULT GetGroup(IAMTimelineObj** group, long index) = 0;
};

// Video groups deliver their media type's pictures at the group's rate, sources fitted by their
// stretch mode (black where nothing plays); audio groups deliver their PCM type, silence where
// nothing plays. Both end at the render range's end.
struct IRenderEngine : public IUnknown {
  virtual HRESULT SetTimelineObject(IAMTimeline* timeline) = 0;
  virtual HRESULT GetTimelineObject(IAMTimeline** timeline) = 0;
  virtual HRESULT SetRenderRange(REFERENCE_TIME start, REFERENCE_TIME stop) = 0;
  // Builds the graph with one output pin per group.
  virtual HRESULT ConnectFrontEnd() = 0;
  // Renders every group pin with the platform's default renderers.
  virtual HRESULT RenderOutputPins() = 0;
  virtual HRESULT GetFilterGraph(IGraphBuilder** graph) = 0;
  virtual HRESULT GetGroupOutputPin(long group, IPin** pin) = 0;
  virtual HRESULT ScrapIt() = 0;
};
