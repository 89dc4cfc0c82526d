// Loads local files through the asset scheme in every way a page can, and says what it got.
// Run by the application's own page and, unchanged, by remote pages (which have no key).
//   runAssetKinds({ctx, urlFor(path, tag), files: {image, script, style, media, video, text}, textContent})
// Each kind runs twice: with the page's referrer and with none. The tag names the load for the
// shell's side of the check ("<ctx>.<pass>.<kind>").
(function () {
  "use strict";
  const BOUND_MS = 15000;  // a load that neither loads nor fails in this time counts as failed

  function bounded(promise) {
    return Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve({ got: false, why: "no answer" }), BOUND_MS))]);
  }

  function element(tag, attributes, noReferrer) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attributes)) e[k] = v;
    if (noReferrer && "referrerPolicy" in e) e.referrerPolicy = "no-referrer";
    return e;
  }

  const kinds = {
    img(url, files, noReferrer) {
      return new Promise((resolve) => {
        const img = element("img", {}, noReferrer);
        img.onload = () => resolve({ got: img.naturalWidth === files.imageWidth && img.naturalHeight === files.imageHeight, size: `${img.naturalWidth}x${img.naturalHeight}` });
        img.onerror = () => resolve({ got: false, why: "error" });
        img.src = url;
      });
    },
    script(url, files, noReferrer) {
      return new Promise((resolve) => {
        const s = element("script", {}, noReferrer);
        s.onload = () => { resolve({ got: (globalThis.__assetKindsScripts || []).includes(url) }); s.remove(); };
        s.onerror = () => { resolve({ got: false, why: "error" }); s.remove(); };
        s.src = url;
        document.head.appendChild(s);
      });
    },
    stylesheet(url, files, noReferrer) {
      return new Promise((resolve) => {
        const probe = element("div", { className: "asset-kinds-probe" }, false);
        document.body.appendChild(probe);
        const link = element("link", { rel: "stylesheet" }, noReferrer);
        const done = (result) => { resolve(result); link.remove(); probe.remove(); };
        link.onload = () => done({ got: getComputedStyle(probe).width === files.styleWidth, width: getComputedStyle(probe).width });
        link.onerror = () => done({ got: false, why: "error" });
        link.href = url;
        document.head.appendChild(link);
      });
    },
    // The page cannot see a background image; the shell's side of the check says whether it came.
    cssUrl(url) {
      return new Promise((resolve) => {
        const div = element("div", {}, false);
        div.style.cssText = `width:10px;height:10px;background-image:url("${url}")`;
        document.body.appendChild(div);
        getComputedStyle(div).backgroundImage;
        const img = new Image();  // the same URL again: its answer ends the wait
        img.onload = img.onerror = () => { resolve({ got: null }); setTimeout(() => div.remove(), 1000); };
        img.src = url + "&again";
      });
    },
    audio(url, files) { return media("audio", url, files); },
    video(url, files) { return media("video", url, files); },
    fetchCors(url, files, noReferrer) {
      return fetch(url, noReferrer ? { referrerPolicy: "no-referrer" } : {})
        .then((r) => r.text().then((t) => ({ got: r.ok && t === files.textContent, status: r.status })))
        .catch((e) => ({ got: false, why: String(e) }));
    },
    // An opaque answer either way: only the shell's side can tell.
    fetchNoCors(url, files, noReferrer) {
      return fetch(url, Object.assign({ mode: "no-cors" }, noReferrer ? { referrerPolicy: "no-referrer" } : {}))
        .then((r) => ({ got: null, type: r.type }))
        .catch((e) => ({ got: null, why: String(e) }));
    },
    xhr(url, files) {
      return new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.onload = () => resolve({ got: x.status === 200 && x.responseText === files.textContent, status: x.status });
        x.onerror = () => resolve({ got: false, why: "error" });
        x.open("GET", url);
        x.send();
      });
    },
  };

  // Metadata, then a seek near the end, then play to the end: the element must land where it
  // was sent ('seeked' at the target) and say 'ended'. A video must also show its frames' size.
  function media(tag, url, files) {
    return new Promise((resolve) => {
      const m = document.createElement(tag);
      m.preload = "auto";
      m.muted = true;
      const done = (result) => { resolve(result); m.removeAttribute("src"); m.load(); };
      m.onerror = () => done({ got: false, why: "error " + (m.error ? m.error.code : "") });
      m.onloadedmetadata = () => {
        const duration = m.duration;
        if (!(Math.abs(duration - files.mediaSeconds) < 0.5)) return done({ got: false, why: "duration " + duration });
        if (tag === "video" && m.videoWidth !== files.videoWidth) return done({ got: false, why: "width " + m.videoWidth });
        m.onseeked = () => {
          m.onseeked = null;
          const seekedTo = m.currentTime;
          if (!(Math.abs(seekedTo - files.seekTo) < 0.5)) return done({ got: false, why: "seeked to " + seekedTo });
          m.onended = () => done({ got: true, duration, seekedTo, endedAt: m.currentTime });
          m.play().catch((e) => done({ got: false, why: "play: " + e }));
        };
        m.currentTime = files.seekTo;
      };
      m.src = url;
      document.body.appendChild(m);
    });
  }

  const sources = { img: "image", script: "script", stylesheet: "style", cssUrl: "image", audio: "media", video: "video", fetchCors: "text", fetchNoCors: "text", xhr: "text" };

  globalThis.runAssetKinds = async function (options) {
    const results = {};
    for (const pass of ["referrer", "no-referrer"]) {
      const noReferrer = pass === "no-referrer";
      if (noReferrer) {
        const meta = document.createElement("meta");
        meta.name = "referrer";
        meta.content = "no-referrer";
        document.head.appendChild(meta);
      }
      for (const [kind, source] of Object.entries(sources)) {
        const tag = `${options.ctx}.${pass}.${kind}`;
        const url = options.urlFor(options.files[source], tag);
        let result;
        try {
          result = await bounded(kinds[kind](url, options.files, noReferrer));
        } catch (e) {
          result = { got: false, why: "threw " + e };
        }
        results[tag] = result;
      }
    }
    return results;
  };
})();
