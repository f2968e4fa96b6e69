package main

import (
	"io"
	"net"
	"strconv"
	"time"

	"github.com/hashicorp/yamux"
)

// runBench moves SIZE MiB each way over one yamux stream on a loopback TCP connection,
// then over a plain loopback TCP connection, and prints MB/s for both.
func runBench(sizeArg string) error {
	mib, err := strconv.Atoi(sizeArg)
	if err != nil {
		return err
	}
	total := int64(mib) << 20
	yamuxRate, err := measure(total, func(a, b net.Conn) (net.Conn, net.Conn, func(), error) {
		server, err := yamux.Server(a, quietConfig())
		if err != nil {
			return nil, nil, nil, err
		}
		client, err := yamux.Client(b, quietConfig())
		if err != nil {
			return nil, nil, nil, err
		}
		opened, err := client.Open()
		if err != nil {
			return nil, nil, nil, err
		}
		accepted, err := server.Accept()
		if err != nil {
			return nil, nil, nil, err
		}
		return opened, accepted, func() { client.Close(); server.Close() }, nil
	})
	if err != nil {
		return err
	}
	rawRate, err := measure(total, func(a, b net.Conn) (net.Conn, net.Conn, func(), error) {
		return b, a, func() {}, nil
	})
	if err != nil {
		return err
	}
	report("bench", map[string]interface{}{"mib": mib, "yamux_mb_s": yamuxRate, "raw_mb_s": rawRate})
	return nil
}

type pairMaker func(a, b net.Conn) (net.Conn, net.Conn, func(), error)

// measure: `total` bytes from one end to the other, then back; MB/s of the whole.
func measure(total int64, pair pairMaker) (float64, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer ln.Close()
	accepted := make(chan net.Conn, 1)
	go func() {
		c, _ := ln.Accept()
		accepted <- c
	}()
	b, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		return 0, err
	}
	a := <-accepted
	defer a.Close()
	defer b.Close()
	x, y, done, err := pair(a, b)
	if err != nil {
		return 0, err
	}
	defer done()
	buf := make([]byte, 256<<10)
	start := time.Now()
	for _, dir := range [][2]net.Conn{{x, y}, {y, x}} {
		from, to := dir[0], dir[1]
		errc := make(chan error, 1)
		go func() { errc <- drain(to, total) }()
		for sent := int64(0); sent < total; {
			n := int64(len(buf))
			if total-sent < n {
				n = total - sent
			}
			if _, err := from.Write(buf[:n]); err != nil {
				return 0, err
			}
			sent += n
		}
		if err := <-errc; err != nil {
			return 0, err
		}
	}
	secs := time.Since(start).Seconds()
	return float64(2*total) / secs / 1e6, nil
}


// drain reads n bytes with a large buffer (io.Discard would read 8 KiB at a time).
func drain(r io.Reader, n int64) error {
	buf := make([]byte, 256<<10)
	for n > 0 {
		want := int64(len(buf))
		if n < want {
			want = n
		}
		got, err := r.Read(buf[:want])
		n -= int64(got)
		if err != nil && n > 0 {
			return err
		}
	}
	return nil
}
