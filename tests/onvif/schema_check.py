"""Checks SOAP messages against the official ONVIF schemas (python3-xmlschema): the element in each
envelope's Body is validated against the schemas of the event, device, PTZ and media WSDL files and
onvif.xsd. The external schemas they import by URL (WS-BaseNotification, WS-Topics,
WS-Addressing, and three that no checked message uses) are mapped to the local files in
wsdl/external/; nothing is fetched.

Usage: schema_check.py WSDL_ROOT FILE...  (WSDL_ROOT: tests/onvif/wsdl)"""

import os
import re
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, "wsdl", "external")
NS_ENV = "http://www.w3.org/2003/05/soap-envelope"
WSDLS = ["ver10/events/wsdl/event.wsdl", "ver10/device/wsdl/devicemgmt.wsdl",
         "ver20/ptz/wsdl/ptz.wsdl", "ver10/media/wsdl/media.wsdl"]
LOCAL = {
    "http://docs.oasis-open.org/wsn/b-2": "b-2.xsd",
    "http://docs.oasis-open.org/wsn/t-1": "t-1.xsd",
    "http://www.w3.org/2005/08/addressing": "ws-addr.xsd",
    "http://www.w3.org/2005/05/xmlmime": "xmlmime.xsd",
    "http://www.w3.org/2004/08/xop/include": "xop.xsd",
    NS_ENV: "soap-envelope.xsd",
}


def _extract(wsdl_path, out_dir, n):
    """The xs:schema of a WSDL file as a file of its own: the prefixes declared on
    wsdl:definitions copied onto it, relative imports made absolute, URL imports local."""
    text = open(wsdl_path, encoding="utf-8").read()
    definitions = re.search(r"<wsdl:definitions\b[^>]*>", text).group(0)
    start = re.search(r"<xs:schema\b[^>]*>", text)
    end = text.index("</xs:schema>", start.end())
    head = start.group(0)
    for prefix, uri in re.findall(r'xmlns:(\w+)="([^"]*)"', definitions):
        if "xmlns:%s=" % prefix not in head:
            head = head[:-1] + ' xmlns:%s="%s">' % (prefix, uri)
    body = text[start.end():end]

    def absolute(m):
        ns, loc = m.group(1), m.group(2)
        if ns in LOCAL:
            loc = os.path.join(STUBS, LOCAL[ns])
        elif "://" not in loc:
            loc = os.path.normpath(os.path.join(os.path.dirname(wsdl_path), loc))
        return '<xs:import namespace="%s" schemaLocation="%s"' % (ns, loc)
    body = re.sub(r'<xs:import namespace="([^"]*)" schemaLocation="([^"]*)"', absolute, body)
    path = os.path.join(out_dir, "schema%d.xsd" % n)
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n' + head + body + "</xs:schema>\n")
    tns = re.search(r'targetNamespace="([^"]*)"', head).group(1)
    return tns, path


class Checker:
    def __init__(self, wsdl_root):
        import xmlschema  # here, so that the module loads where only its users need it
        self.work = tempfile.mkdtemp(prefix="schema-check-")
        imports = [("http://www.onvif.org/ver10/schema",
                    os.path.join(wsdl_root, "ver10/schema/onvif.xsd"))]
        imports += [(ns, os.path.join(STUBS, f)) for ns, f in LOCAL.items()]
        imports += [_extract(os.path.join(wsdl_root, w), self.work, i) for i, w in enumerate(WSDLS)]
        wrapper = os.path.join(self.work, "all.xsd")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" '
                    'targetNamespace="urn:check">%s</xs:schema>'
                    % "".join('<xs:import namespace="%s" schemaLocation="%s"/>' % i for i in imports))
        locations = [(ns, os.path.join(STUBS, f)) for ns, f in LOCAL.items()]
        # The ONVIF schemas rely on XSD 1.1's weakened wildcards (a 1.0 processor finds their
        # content models ambiguous).
        self.schema = xmlschema.XMLSchema11(wrapper, locations=locations, allow="local")

    def errors(self, document):
        """The schema's complaints about the Body's element of one SOAP message ([] when valid)."""
        root = ET.fromstring(document)
        body = root.find("{%s}Body" % NS_ENV)
        if root.tag != "{%s}Envelope" % NS_ENV or body is None or len(body) != 1:
            return ["not a SOAP 1.2 envelope with one element in its Body"]
        return [str(e.reason) + " at " + str(e.path) for e in self.schema.iter_errors(body[0])]


if __name__ == "__main__":
    import sys
    c = Checker(sys.argv[1])
    bad = 0
    for name in sys.argv[2:]:
        errs = c.errors(open(name, "rb").read())
        if errs:
            bad += 1
            print("INVALID", name, errs[:3])
    print("%d of %d valid" % (len(sys.argv) - 2 - bad, len(sys.argv) - 2))
    sys.exit(1 if bad else 0)
