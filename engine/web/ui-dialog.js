// Modal dialogs of the Ombrix page, on the browser's own <dialog>: showModal() keeps focus
// and the screen reader inside, Escape closes. This adds what the element lacks: focus goes
// to the field marked autofocus (else the first control) and, on closing, back to the
// control that opened the dialog; a click on the backdrop closes; buttons marked
// data-dialog-open="ID" open dialog ID and buttons marked data-dialog-close close theirs.
(function (root) {
  "use strict";

  const FOCUSABLE = "[autofocus], input:not([disabled]):not([type=hidden]), select:not([disabled]), " +
    "textarea:not([disabled]), button:not([disabled]), a[href], [tabindex]:not([tabindex='-1'])";
  const openers = new WeakMap();

  function firstFocus(dialog) {
    const marked = dialog.querySelector("[autofocus]");
    if (marked && !marked.disabled && marked.getClientRects().length) return marked;
    return [...dialog.querySelectorAll(FOCUSABLE)].find((element) => element.getClientRects().length) || dialog;
  }

  function open(dialog, opener) {
    if (!dialog || dialog.open) return;
    const from = opener || root.document.activeElement;
    openers.set(dialog, from instanceof root.HTMLElement ? from : null);
    dialog.showModal();
    const target = firstFocus(dialog);
    if (target === dialog) dialog.setAttribute("tabindex", "-1");
    target.focus();
    dialog.dispatchEvent(new root.CustomEvent("dialog-open"));
  }

  function close(dialog) {
    if (dialog?.open) dialog.close();
  }

  function wire(dialog) {
    dialog.addEventListener("close", () => {
      const opener = openers.get(dialog);
      openers.delete(dialog);
      if (opener && opener.isConnected && !opener.disabled) opener.focus();
    });
    // A click on the dialog element itself is a click on its backdrop: the content sits in
    // an inner box that fills the dialog.
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog) close(dialog);
    });
    for (const button of dialog.querySelectorAll("[data-dialog-close]")) {
      button.addEventListener("click", () => close(dialog));
    }
  }

  function init(document) {
    for (const dialog of document.querySelectorAll("dialog")) wire(dialog);
    for (const button of document.querySelectorAll("[data-dialog-open]")) {
      button.addEventListener("click", () => open(document.getElementById(button.dataset.dialogOpen), button));
    }
  }

  root.OmbrixDialog = { open, close, init };
})(globalThis);
