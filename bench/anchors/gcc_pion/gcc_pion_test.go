// Anchor for bench/gcc_cc.cpp: the send-side delay- and loss-based
// estimator of the Debian package golang-github-pion-interceptor-dev
// (0.1.12, Go 1.19), fed the same feedback sequence: 1200-byte packets
// 5 ms apart, one transport-wide feedback report per 10 packets, received
// 20 ms after sending with 0..1.75 ms jitter.
//
// Run by hand (its estimator works in goroutines; one CPU keeps all of its
// work inside the measured time):
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go test -cpu 1 -bench . -benchmem
//
// BenchmarkSends is the 10 sends of an event alone, BenchmarkEvent the 10
// sends and the report: the report's own cost is their difference. Its
// send times come from its own wall clock (the sends follow each other
// within microseconds), so its send-time groups differ from the 5 ms of the
// C++ side; the arrival times in the reports are the same.
package gccpion

import (
	"testing"
	"time"

	"github.com/pion/interceptor"
	"github.com/pion/interceptor/pkg/gcc"
	"github.com/pion/interceptor/pkg/twcc"
	"github.com/pion/rtcp"
	"github.com/pion/rtp"
)

const (
	anchorPackets = 10
	anchorBytes   = 1200
	anchorTwccURI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
	anchorExtID   = 5
)

type discardWriter struct{}

func (discardWriter) Write(_ *rtp.Header, payload []byte, _ interceptor.Attributes) (int, error) {
	return len(payload), nil
}

type anchorFlow struct {
	bwe     *gcc.SendSideBWE
	writer  interceptor.RTPWriter
	payload []byte
	seq     uint16
	event   int64
}

func newAnchorFlow(b *testing.B) *anchorFlow {
	bwe, err := gcc.NewSendSideBWE(gcc.SendSideBWEPacer(gcc.NewNoOpPacer()), gcc.SendSideBWEInitialBitrate(300000))
	if err != nil {
		b.Fatal(err)
	}
	info := &interceptor.StreamInfo{
		SSRC:                1,
		RTPHeaderExtensions: []interceptor.RTPHeaderExtension{{URI: anchorTwccURI, ID: anchorExtID}},
	}
	return &anchorFlow{bwe: bwe, writer: bwe.AddStream(info, discardWriter{}), payload: make([]byte, anchorBytes)}
}

// The 10 sends of one event; returns the first sequence number.
func (f *anchorFlow) send(b *testing.B) uint16 {
	first := f.seq
	for i := 0; i < anchorPackets; i++ {
		ext, _ := rtp.TransportCCExtension{TransportSequence: f.seq}.Marshal()
		h := &rtp.Header{Version: 2, SSRC: 1, SequenceNumber: f.seq}
		if err := h.SetExtension(anchorExtID, ext); err != nil {
			b.Fatal(err)
		}
		if _, err := f.writer.Write(h, f.payload, nil); err != nil {
			b.Fatal(err)
		}
		f.seq++
	}
	return first
}

// The report of the 10 packets from `first`.
func (f *anchorFlow) report(first uint16) *rtcp.TransportLayerCC {
	// Arrival of the first packet: 5 ms per packet since the start, in the
	// report's 64 ms reference units plus a delta.
	arrivalUs := f.event*anchorPackets*5000 + 20000
	f.event++
	ref := arrivalUs / 64000
	deltas := make([]*rtcp.RecvDelta, anchorPackets)
	prev := ref * 64000
	for i := 0; i < anchorPackets; i++ {
		at := arrivalUs + int64(i)*5000 + int64((uint32(first)+uint32(i))*2654435761>>20%8)*250
		deltas[i] = &rtcp.RecvDelta{Type: rtcp.TypeTCCPacketReceivedLargeDelta, Delta: at - prev}
		prev = at
	}
	return &rtcp.TransportLayerCC{
		SenderSSRC:         1,
		MediaSSRC:          1,
		BaseSequenceNumber: first,
		PacketStatusCount:  anchorPackets,
		ReferenceTime:      uint32(ref),
		FbPktCount:         uint8(f.event),
		PacketChunks: []rtcp.PacketStatusChunk{&rtcp.RunLengthChunk{
			Type:               rtcp.TypeTCCRunLengthChunk,
			PacketStatusSymbol: rtcp.TypeTCCPacketReceivedLargeDelta,
			RunLength:          anchorPackets,
		}},
		RecvDeltas: deltas,
	}
}

func BenchmarkSends(b *testing.B) {
	f := newAnchorFlow(b)
	defer f.bwe.Close()
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		f.send(b)
	}
}

func BenchmarkEvent(b *testing.B) {
	f := newAnchorFlow(b)
	defer f.bwe.Close()
	// Reports are built ahead, outside the measured time, in rounds.
	const round = 1024
	reports := make([]*rtcp.TransportLayerCC, round)
	pkts := make([]rtcp.Packet, 1)
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		first := f.send(b)
		if i%round == 0 {
			b.StopTimer()
			for k := 0; k < round; k++ {
				reports[k] = f.report(first + uint16(k*anchorPackets))
			}
			b.StartTimer()
		}
		pkts[0] = reports[i%round]
		if err := f.bwe.WriteRTCP(pkts, nil); err != nil {
			b.Fatal(err)
		}
	}
	b.StopTimer()
	time.Sleep(10 * time.Millisecond)
	b.ReportMetric(float64(f.bwe.GetTargetBitrate()), "target_bps")
}

// Anchor for bench/send_side_cc.cpp's BM_SendSideCcPerPacket: per packet,
// the interceptor chain of the transport-wide sequence number (pkg/twcc's
// header extension interceptor) in front of the estimator's own writer,
// and the packet's share of one report per 100 packets. Reports are built
// ahead, outside the measured time.
const perPacketReport = 100

func (f *anchorFlow) reportOf(first uint16, count int) *rtcp.TransportLayerCC {
	arrivalUs := f.event*int64(count)*5000 + 20000
	f.event++
	ref := arrivalUs / 64000
	deltas := make([]*rtcp.RecvDelta, count)
	prev := ref * 64000
	for i := 0; i < count; i++ {
		at := arrivalUs + int64(i)*5000 + int64((uint32(first)+uint32(i))*2654435761>>20%8)*250
		deltas[i] = &rtcp.RecvDelta{Type: rtcp.TypeTCCPacketReceivedLargeDelta, Delta: at - prev}
		prev = at
	}
	return &rtcp.TransportLayerCC{
		SenderSSRC:         1,
		MediaSSRC:          1,
		BaseSequenceNumber: first,
		PacketStatusCount:  uint16(count),
		ReferenceTime:      uint32(ref),
		FbPktCount:         uint8(f.event),
		PacketChunks: []rtcp.PacketStatusChunk{&rtcp.RunLengthChunk{
			Type:               rtcp.TypeTCCRunLengthChunk,
			PacketStatusSymbol: rtcp.TypeTCCPacketReceivedLargeDelta,
			RunLength:          uint16(count),
		}},
		RecvDeltas: deltas,
	}
}

func BenchmarkSendSideCcPerPacket(b *testing.B) {
	f := newAnchorFlow(b)
	defer f.bwe.Close()
	factory, err := twcc.NewHeaderExtensionInterceptor()
	if err != nil {
		b.Fatal(err)
	}
	chain, err := factory.NewInterceptor("")
	if err != nil {
		b.Fatal(err)
	}
	info := &interceptor.StreamInfo{
		SSRC:                1,
		RTPHeaderExtensions: []interceptor.RTPHeaderExtension{{URI: anchorTwccURI, ID: anchorExtID}},
	}
	writer := chain.BindLocalStream(info, f.writer)
	const round = 64
	reports := make([]*rtcp.TransportLayerCC, round)
	pkts := make([]rtcp.Packet, 1)
	b.ResetTimer()
	for i := 0; i < b.N; i++ {
		h := &rtp.Header{Version: 2, SSRC: 1, SequenceNumber: uint16(i)}
		if _, err := writer.Write(h, f.payload, nil); err != nil {
			b.Fatal(err)
		}
		if (i+1)%perPacketReport != 0 {
			continue
		}
		event := (i + 1) / perPacketReport
		if (event-1)%round == 0 {
			b.StopTimer()
			// The chain numbers packets from 1 on.
			for k := 0; k < round; k++ {
				reports[k] = f.reportOf(uint16(1+(event-1+k)*perPacketReport), perPacketReport)
			}
			b.StartTimer()
		}
		pkts[0] = reports[(event-1)%round]
		if err := f.bwe.WriteRTCP(pkts, nil); err != nil {
			b.Fatal(err)
		}
	}
	b.StopTimer()
	time.Sleep(10 * time.Millisecond)
	b.ReportMetric(float64(f.bwe.GetTargetBitrate()), "target_bps")
}
