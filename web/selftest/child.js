// A child webview: reports the labels its bridge carries.
import { invoke, currentWebviewLabel, currentWindowLabel } from "/assets/api.js";

invoke("selftest_child", { window: currentWindowLabel(), webview: currentWebviewLabel() });
