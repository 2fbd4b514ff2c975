// The multiplexer filters' output side: their output pins connect only to a file writer.
#pragma once

#include <dshow/streams.h>

// Accepts pin as a multiplexer output's peer when it offers IStream and its filter offers
// IFileSinkFilter2, which is switched to overwrite an existing file. *peer becomes pin once it
// offers IStream; on success *sink holds the writer's IFileSinkFilter2 (the previous one released).
// E_POINTER without a pin, E_INVALIDARG for any other peer.
HRESULT AttachFileWriterPeer(IPin* pin, IPin** peer, ComPtr<IFileSinkFilter2>* sink);

// The output pins' buffers toward the file writer: ten of 0x320000 bytes, unaligned, no prefix.
HRESULT DecideFileWriterBuffers(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props);
