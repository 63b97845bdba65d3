// No uniform and no closure: a colour program that needs no per-frame specialisation.
void main() {
    gl_FragColor = vec4(kv_Normal * 0.5 + 0.5, 1.0);
}
