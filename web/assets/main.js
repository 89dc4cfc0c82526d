// Routes a window's page by its path: the shell serves "/index.html" for every path that names no
// file, so "/main", "/indicator" and the module windows' pages all start here.
import { mainPage } from "/assets/views/main.js";
import { indicatorPage } from "/assets/views/indicator.js";
import { modulePage } from "/assets/views/module.js";

const routes = {
  "/": mainPage,
  "/main": mainPage,
  "/indicator": indicatorPage,
  "/tessary-module": modulePage,
};

const root = document.getElementById("app");
const path = location.pathname.replace(/\/+$/, "") || "/";
(routes[path] ?? mainPage)(root);
