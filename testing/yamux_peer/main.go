// A peer for the tunnel and yamux interoperability tests and benchmarks, built on
// hashicorp/yamux and gorilla/websocket: an implementation nobody here wrote.
//
//	yamux_peer endpoint          the tunnel's control side; prints "listening <port>"
//	yamux_peer client ADDR       yamux client against a server at ADDR (after an upgrade)
//	yamux_peer bench SIZE_MIB    one stream over loopback TCP, SIZE_MIB each way, and raw TCP
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"time"

	"github.com/hashicorp/yamux"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: yamux_peer endpoint | client ADDR | bench SIZE_MIB")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "endpoint":
		err = runEndpoint()
	case "client":
		err = runClient(os.Args[2])
	case "bench":
		err = runBench(os.Args[2])
	default:
		err = fmt.Errorf("unknown mode %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "yamux_peer:", err)
		os.Exit(1)
	}
}

func quietConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = ioutil.Discard
	return cfg
}

func report(kind string, fields map[string]interface{}) {
	fields["kind"] = kind
	line, _ := json.Marshal(fields)
	fmt.Println(string(line))
}

// pattern gives n bytes that differ per stream and position, so a swapped or shifted
// byte shows.
func pattern(n int, seed byte) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*7) ^ seed ^ byte(i>>11)
	}
	return b
}

// upgrade sends the request line the C++ test server takes over, and reads its answer.
func upgrade(conn net.Conn) (*bufio.Reader, error) {
	if _, err := conn.Write([]byte("GET /yamux HTTP/1.1\r\nHost: peer\r\nConnection: Upgrade\r\nUpgrade: yamux\r\n\r\n")); err != nil {
		return nil, err
	}
	r := bufio.NewReader(conn)
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			return nil, err
		}
		if line == "\r\n" {
			return r, nil
		}
	}
}

type bufferedConn struct {
	net.Conn
	r *bufio.Reader
}

func (c bufferedConn) Read(p []byte) (int, error) { return c.r.Read(p) }

// runClient: our side is the yamux server. Streams both ways, beyond the window, echoed.
func runClient(addr string) error {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		return err
	}
	r, err := upgrade(conn)
	if err != nil {
		return err
	}
	sess, err := yamux.Client(bufferedConn{conn, r}, quietConfig())
	if err != nil {
		return err
	}
	defer sess.Close()

	const streams = 8
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		go func(i int) {
			s, err := sess.Open()
			if err != nil {
				errs <- err
				return
			}
			defer s.Close()
			// This yamux reads nothing more once its side is closed: read the echo
			// first, then close.
			want := pattern(1<<20+i*1000, byte(i))
			go s.Write(want)
			got := make([]byte, len(want))
			_, err = io.ReadFull(s, got)
			if err != nil {
				errs <- fmt.Errorf("stream %d: %v", i, err)
				return
			}
			if !bytes.Equal(got, want) {
				errs <- fmt.Errorf("stream %d: echo differs (%d bytes, want %d)", i, len(got), len(want))
				return
			}
			errs <- nil
		}(i)
	}
	for i := 0; i < streams; i++ {
		if err := <-errs; err != nil {
			return err
		}
	}
	report("opened", map[string]interface{}{"streams": streams})

	// The server opens streams too: echo each.
	const accepted = 4
	for i := 0; i < accepted; i++ {
		s, err := sess.Accept()
		if err != nil {
			return fmt.Errorf("accept: %v", err)
		}
		go func(s net.Conn) {
			defer s.Close()
			io.Copy(s, s)
		}(s)
	}
	if _, err := sess.Ping(); err != nil {
		return fmt.Errorf("ping: %v", err)
	}
	report("accepted", map[string]interface{}{"streams": accepted})
	// Wait for the server to finish with the streams it opened.
	select {
	case <-sess.CloseChan():
	case <-time.After(30 * time.Second):
		return fmt.Errorf("server did not close the session")
	}
	return nil
}
