"""The web page of `vantrel serve` in a real browser (headless Chromium driven
by Selenium): type a caption and see its translation appear, swap the
languages, copy the result, share the pair through the URL."""

import os
import shutil

import pytest

pytest.importorskip("starlette")
webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from test_server import CAPTION, CAPTION_DE, UNSURE, Server, call  # noqa: E402

# What the shipped de→en model makes of CAPTION_DE: the way back after a swap.
CAPTION_BACK = "Two dogs are playing in the snow."


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("home"), "--workers", "1")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def browser():
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not (chromium and driver_path):
        pytest.skip("chromium and chromium-driver are not installed (scripts/bootstrap installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1200,800"):
        options.add_argument(arg)
    # The sanitized test run preloads its runtime into this process; the
    # browser is not built with it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=webdriver.ChromeService(executable_path=driver_path, env=env), options=options)
    yield driver
    driver.quit()


def value(browser, element_id):
    return browser.find_element(By.ID, element_id).get_property("value")


def test_type_translate_swap_copy(server, browser, tmp_path):
    browser.get(server.url + "/?source=en&target=de")
    wait = WebDriverWait(browser, 30)
    wait.until(lambda b: Select(b.find_element(By.ID, "target")).first_selected_option.get_attribute("value") == "de")
    assert [o.get_attribute("value") for o in Select(browser.find_element(By.ID, "target")).options] == ["de", "fr"]

    browser.find_element(By.ID, "input").send_keys(CAPTION)
    wait.until(lambda b: value(b, "output") == CAPTION_DE)
    assert browser.find_element(By.ID, "count").text == str(len(CAPTION))
    assert "source=en" in browser.current_url and "target=de" in browser.current_url

    browser.find_element(By.ID, "copy").click()
    wait.until(lambda b: b.find_element(By.ID, "status").text == "Copied")

    browser.find_element(By.ID, "swap").click()
    wait.until(lambda b: value(b, "input") == CAPTION_DE and value(b, "output") == CAPTION_BACK)
    assert Select(browser.find_element(By.ID, "source")).first_selected_option.get_attribute("value") == "de"
    assert "source=de" in browser.current_url and "target=en" in browser.current_url
    browser.save_screenshot(str(tmp_path / "page.png"))

    # The shared URL opens on the same pair and text, translated.
    browser.get(browser.current_url)
    wait.until(lambda b: value(b, "output") == CAPTION_BACK)


def test_alternatives_to_choose_from(server, browser):
    """Under the translation, the beam's other translations; a click puts
    one in the output and the one it replaced among the others."""
    text = "A man in a blue shirt is standing on a ladder and cleaning a window."
    body = {"q": text, "source": "en", "target": "de"}
    greedy = call(server.url, "/translate", body)[2]["translatedText"]
    got = call(server.url, "/translate", {**body, "alternatives": 3})[2]
    others = [t for t in dict.fromkeys([got["translatedText"], *got["alternatives"]]) if t != greedy]
    assert len(others) >= 2

    def shown(b):
        return [e.text for e in b.find_elements(By.CSS_SELECTOR, "#alternatives button")]
    browser.get(server.url + "/?source=en&target=de")
    wait = WebDriverWait(browser, 30)
    browser.find_element(By.ID, "input").send_keys(text)
    wait.until(lambda b: value(b, "output") == greedy and shown(b) == others)
    browser.find_elements(By.CSS_SELECTOR, "#alternatives button")[1].click()
    assert value(browser, "output") == others[1]
    assert shown(browser) == [others[0], greedy, *others[2:]]
    # A new text takes its own choices; an empty one none.
    browser.find_element(By.ID, "input").clear()
    browser.find_element(By.ID, "input").send_keys(" ")
    wait.until(lambda b: value(b, "output") == "" and not b.find_element(By.ID, "alternatives").is_displayed())


def test_unsure_sentences_are_marked(server, browser):
    text = f"{CAPTION} {UNSURE}"
    got = call(server.url, "/translate", {"q": text, "source": "en", "target": "de", "confidence": True})[2]
    (caption, unsure) = got["confidence"]
    assert caption["confidence"] > 0.5 > unsure["confidence"]
    browser.get(server.url + "/?source=en&target=de")
    wait = WebDriverWait(browser, 30)
    browser.find_element(By.ID, "input").send_keys(text)
    wait.until(lambda b: value(b, "output") == got["translatedText"] and b.find_element(By.ID, "unsure").is_displayed())
    marked = browser.find_elements(By.CSS_SELECTOR, "#unsure .unsure")
    assert [m.text for m in marked] == [unsure["text"]]
    assert f"confidence {unsure['confidence']:.2f}" in marked[0].get_attribute("title")
    assert browser.find_element(By.ID, "unsure").text == got["translatedText"]
    assert "dotted" in marked[0].value_of_css_property("text-decoration")
    # A caption alone: nothing to mark.
    browser.find_element(By.ID, "input").clear()
    browser.find_element(By.ID, "input").send_keys(CAPTION)
    wait.until(lambda b: value(b, "output") == CAPTION_DE and not b.find_element(By.ID, "unsure").is_displayed())


def test_detect_language(server, browser):
    browser.get(server.url + "/")
    wait = WebDriverWait(browser, 30)
    wait.until(lambda b: len(Select(b.find_element(By.ID, "source")).options) > 1)
    assert Select(browser.find_element(By.ID, "source")).first_selected_option.text == "Detect language"
    Select(browser.find_element(By.ID, "target")).select_by_value("fr")
    browser.find_element(By.ID, "input").send_keys("Zwei Hunde spielen im Schnee.")
    wait.until(lambda b: b.find_element(By.ID, "detected").text.startswith("Detected: German"))
    wait.until(lambda b: value(b, "output") == "Deux chiens jouent dans la neige.")


def test_a_server_with_keys_asks_for_one(tmp_path, browser):
    keys = tmp_path / "keys"
    keys.write_text("page-key\n")
    s = Server(tmp_path / "home", "--workers", "1", "--api-keys", str(keys))
    try:
        browser.get(s.url + "/?source=en&target=de")
        wait = WebDriverWait(browser, 30)
        key = browser.find_element(By.ID, "key")
        wait.until(lambda b: key.is_displayed())
        browser.find_element(By.ID, "input").send_keys(CAPTION)
        wait.until(lambda b: b.find_element(By.ID, "status").text == "This server needs an API key")
        key.send_keys("wrong")
        wait.until(lambda b: b.find_element(By.ID, "status").text == "Invalid API key")
        key.clear()
        key.send_keys("page-key")
        wait.until(lambda b: value(b, "output") == CAPTION_DE)
    finally:
        s.stop()
        browser.execute_script("localStorage.clear()")


def test_translate_a_file(server, browser, tmp_path):
    """The file tab: choose a subtitle file, translate it, and the download
    link offers the translation under the target language's name."""
    subtitles = tmp_path / "talk.srt"
    subtitles.write_bytes(b"1\n00:00:01,000 --> 00:00:02,000\n" + CAPTION.encode() + b"\n")
    browser.get(server.url + "/?source=en&target=de")
    wait = WebDriverWait(browser, 30)
    wait.until(lambda b: b.find_element(By.ID, "tab-files").is_displayed())
    browser.find_element(By.ID, "tab-files").click()
    assert not browser.find_element(By.ID, "input").is_displayed()
    assert ".srt" in browser.find_element(By.ID, "formats").text
    browser.find_element(By.ID, "file").send_keys(str(subtitles))
    browser.find_element(By.ID, "translate-file").click()
    wait.until(lambda b: b.find_element(By.ID, "download").is_displayed())
    link = browser.find_element(By.ID, "download")
    assert link.get_attribute("download") == "talk.de.srt"
    # The link holds the translation itself (the server gives it out once).
    text = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then((r) => r.text()).then(done);", link.get_attribute("href"))
    assert text == "1\n00:00:01,000 --> 00:00:02,000\n" + CAPTION_DE + "\n"
    browser.save_screenshot(str(tmp_path / "file-tab.png"))
    link_href = link.get_attribute("href")

    # "Detect language" works for files too: the same translation again.
    Select(browser.find_element(By.ID, "source")).select_by_value("auto")
    browser.find_element(By.ID, "translate-file").click()
    wait.until(lambda b: b.find_element(By.ID, "download").is_displayed()
               and b.find_element(By.ID, "download").get_attribute("href") != link_href)
    again = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then((r) => r.text()).then(done);",
        browser.find_element(By.ID, "download").get_attribute("href"))
    assert again == text
