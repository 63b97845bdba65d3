// Semantics, a face test and two techniques (the first is used): a seed of the effect fuzzer.
float4x4 m : WorldInverse : register(c0);
float2 px : VIEWPORTPIXELSIZE : register(c4);
bool on : register(b0);
technique A { pass P { PixelShader = asm {
 ps_3_0
 dcl vFace
 cmp r0, vFace, c0, c1
 mov oC0, r0
}; } }
technique B { pass P { PixelShader = asm { ps_3_0
 mov oC0, c4 }; } }
