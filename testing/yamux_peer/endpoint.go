package main

// The tunnel's control side: takes the device's WebSocket, runs yamux as server over it
// and sends HTTP requests down the tunnel, one stream each. The test drives it over HTTP:
//
//	POST /script?refuse=STATUS&text=1   how the next handshakes go (0: accept)
//	ANY  /proxy/PATH                    the request, sent through the tunnel to PATH
//	POST /abandon/PATH                  sends a request, reads the head, closes the stream
//	POST /drop   POST /goaway   GET /ping   GET /state   GET /wait?connected=N

import (
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

type endpoint struct {
	mu        sync.Mutex
	cond      *sync.Cond
	refuse    int
	text      bool
	connected int
	auth      string
	device    string
	sess      *yamux.Session
	ws        *wsConn
}

// wsConn: the yamux byte stream over binary messages.
type wsConn struct {
	c   *websocket.Conn
	r   io.Reader
	wmu sync.Mutex
}

func (w *wsConn) Read(p []byte) (int, error) {
	for {
		if w.r == nil {
			kind, r, err := w.c.NextReader()
			if err != nil {
				return 0, err
			}
			if kind != websocket.BinaryMessage {
				continue
			}
			w.r = r
		}
		n, err := w.r.Read(p)
		if err == io.EOF {
			w.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (w *wsConn) Write(p []byte) (int, error) {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	if err := w.c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (w *wsConn) text(msg string) {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	w.c.WriteMessage(websocket.TextMessage, []byte(msg))
}

func (w *wsConn) Close() error                       { return w.c.UnderlyingConn().Close() }
func (w *wsConn) LocalAddr() net.Addr                { return w.c.LocalAddr() }
func (w *wsConn) RemoteAddr() net.Addr               { return w.c.RemoteAddr() }
func (w *wsConn) SetDeadline(t time.Time) error      { return w.c.UnderlyingConn().SetDeadline(t) }
func (w *wsConn) SetReadDeadline(t time.Time) error  { return w.c.SetReadDeadline(t) }
func (w *wsConn) SetWriteDeadline(t time.Time) error { return w.c.SetWriteDeadline(t) }

var upgrader = websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}

func (e *endpoint) tunnel(w http.ResponseWriter, r *http.Request) {
	e.mu.Lock()
	refuse, text := e.refuse, e.text
	e.auth, e.device = r.Header.Get("Authorization"), r.Header.Get("X-CV-Device-Id")
	e.mu.Unlock()
	if refuse != 0 {
		http.Error(w, "refused", refuse)
		return
	}
	c, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	conn := &wsConn{c: c}
	if text {
		conn.text("text messages carry nothing of the stream")
	}
	sess, err := yamux.Server(conn, quietConfig())
	if err != nil {
		c.Close()
		return
	}
	e.mu.Lock()
	e.sess, e.ws = sess, conn
	e.connected++
	e.cond.Broadcast()
	e.mu.Unlock()
	<-sess.CloseChan()
}

func (e *endpoint) current() (*yamux.Session, *wsConn) {
	e.mu.Lock()
	defer e.mu.Unlock()
	return e.sess, e.ws
}

// transport sends each request on a new stream of the live session.
func (e *endpoint) transport() *http.Transport {
	return &http.Transport{
		DisableKeepAlives: true,
		DialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
			sess, _ := e.current()
			if sess == nil {
				return nil, fmt.Errorf("no tunnel")
			}
			return sess.Open()
		},
	}
}

func (e *endpoint) proxy(w http.ResponseWriter, r *http.Request) {
	if _, ws := e.current(); ws != nil && e.textOn() {
		ws.text("between requests")
	}
	target := "http://device/" + strings.TrimPrefix(r.URL.Path, "/proxy/")
	if r.URL.RawQuery != "" {
		target += "?" + r.URL.RawQuery
	}
	out, err := http.NewRequestWithContext(r.Context(), r.Method, target, r.Body)
	if err != nil {
		http.Error(w, err.Error(), 500)
		return
	}
	out.Header = r.Header.Clone()
	out.ContentLength = r.ContentLength
	if len(r.TransferEncoding) > 0 {
		out.TransferEncoding = r.TransferEncoding
	}
	resp, err := e.transport().RoundTrip(out)
	if err != nil {
		http.Error(w, "tunnel: "+err.Error(), 599)
		return
	}
	defer resp.Body.Close()
	for k, v := range resp.Header {
		w.Header()[k] = v
	}
	w.WriteHeader(resp.StatusCode)
	buf := make([]byte, 64<<10)
	for {
		n, err := resp.Body.Read(buf)
		if n > 0 {
			w.Write(buf[:n])
			w.(http.Flusher).Flush()
		}
		if err != nil {
			return
		}
	}
}

// abandon: a caller that gives up once the head arrived (the stream is closed early).
func (e *endpoint) abandon(w http.ResponseWriter, r *http.Request) {
	out, _ := http.NewRequest("GET", "http://device/"+strings.TrimPrefix(r.URL.Path, "/abandon/"), nil)
	resp, err := e.transport().RoundTrip(out)
	if err != nil {
		http.Error(w, err.Error(), 599)
		return
	}
	resp.Body.Close()
	fmt.Fprintf(w, "%d", resp.StatusCode)
}

func (e *endpoint) textOn() bool {
	e.mu.Lock()
	defer e.mu.Unlock()
	return e.text
}

func (e *endpoint) control(w http.ResponseWriter, r *http.Request) {
	sess, ws := e.current()
	switch r.URL.Path {
	case "/script":
		e.mu.Lock()
		e.refuse, _ = strconv.Atoi(r.URL.Query().Get("refuse"))
		e.text = r.URL.Query().Get("text") == "1"
		e.mu.Unlock()
	case "/drop":
		if ws != nil {
			ws.Close()
		}
	case "/goaway":
		if sess != nil {
			sess.GoAway()
		}
	case "/ping":
		if sess == nil {
			http.Error(w, "no tunnel", 503)
			return
		}
		if _, err := sess.Ping(); err != nil {
			http.Error(w, err.Error(), 502)
			return
		}
	case "/wait":
		n, _ := strconv.Atoi(r.URL.Query().Get("connected"))
		deadline := time.Now().Add(20 * time.Second)
		e.mu.Lock()
		for e.connected < n && time.Now().Before(deadline) {
			e.mu.Unlock()
			time.Sleep(20 * time.Millisecond)
			e.mu.Lock()
		}
		ok := e.connected >= n
		e.mu.Unlock()
		if !ok {
			http.Error(w, "not connected", 504)
			return
		}
	}
	e.mu.Lock()
	state := map[string]interface{}{"connected": e.connected, "auth": e.auth, "device": e.device,
		"live": e.sess != nil && !e.sess.IsClosed()}
	if e.sess != nil {
		state["streams"] = e.sess.NumStreams()
	}
	e.mu.Unlock()
	json.NewEncoder(w).Encode(state)
}

func runEndpoint() error {
	e := &endpoint{}
	e.cond = sync.NewCond(&e.mu)
	mux := http.NewServeMux()
	mux.HandleFunc("/tunnel", e.tunnel)
	mux.HandleFunc("/proxy/", e.proxy)
	mux.HandleFunc("/abandon/", e.abandon)
	for _, p := range []string{"/script", "/drop", "/goaway", "/ping", "/state", "/wait"} {
		mux.HandleFunc(p, e.control)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.TCPAddr).Port)
	return http.Serve(ln, mux)
}
